#include "tools/controller/ControllerApp.h"

#include <iostream>

int main(int argc, char** argv) {
    std::string error;
    const auto options = parseControllerOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "opcontrol: " << error << "\n\n" << controllerUsage();
        return controllerUsageError;
    }
    try {
        return runController(*options);
    } catch (const std::exception& e) {
        std::cerr << "opcontrol: " << e.what() << std::endl;
        return controllerSetupFailed;
    }
}
