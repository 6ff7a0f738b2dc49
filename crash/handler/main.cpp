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
    // The HTTP client initialises itself on the first upload (only the upload
    // thread uses it), so that the handler reports that it runs sooner.
    const int exitCode = crash::runHandler(*arguments);
    curl_global_cleanup();
    return exitCode;
}
