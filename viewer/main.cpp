#include "Version.h"
#include "core/ViewerParameters.h"
#include "logging/Logger.h"
#include "viewer/CommandLine.h"
#include "viewer/ViewerStartup.h"

#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char* argv[]) {
    initLogging("Quorvista");
    try {
        auto params = std::make_shared<ViewerParameters>();
        const CommandLineResult commandLine = parseCommandLine(argc, argv, *params);
        switch (commandLine.action) {
        case CommandLineResult::Action::PrintHelp:
            std::cout << commandLine.helpText << std::endl;
            return 0;
        case CommandLineResult::Action::PrintVersion:
            std::cout << "opview " << OPVIEW_VERSION_STRING << std::endl;
            return 0;
        case CommandLineResult::Action::Run:
            break;
        }
        return runViewer(params, commandLine.company);
    } catch (const std::exception& e) {
        std::cerr << "Unhandled Exception reached the top of main: " << e.what() << ", application will now exit"
                  << std::endl;
        return 574;
    }
}
