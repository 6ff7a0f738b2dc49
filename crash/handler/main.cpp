#include "crash/handler/CrashHandler.h"

#include <curl/curl.h>

#include <iostream>

// The crash handler program: started by a crash client with its database and
// one end of a socket; writes and uploads the client's crash reports.
int main(int argc, char* argv[]) {
    std::string error;
    const auto arguments = crash::parseHandlerArguments(argc, argv, error);
    if (!arguments) {
        std::cerr << "crash handler: " << error << std::endl;
        return 2;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "crash handler: cannot initialise the HTTP client" << std::endl;
        return 1;
    }
    const int exitCode = crash::runHandler(*arguments);
    curl_global_cleanup();
    return exitCode;
}
