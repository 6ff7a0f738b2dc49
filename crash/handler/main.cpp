#include "crash/handler/CrashHandler.h"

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
    return crash::runHandler(*arguments);
}
