#include "Player/MemoryViewer.h"
#include "Player/Player.h"
#include "logging/Logger.h"

#include <boost/program_options.hpp>

#include <exception>
#include <filesystem>
#include <iostream>

namespace po = boost::program_options;

int main(int argc, char* argv[]) {
    try {
        initLogging("Quorreel");
        po::options_description options(80, 40);
        // clang-format off
        options.add_options()
            ("help", "Prints this message, then exits")
            ("readfile", po::value<std::string>(), "pathname of .as2 file");
        // clang-format on
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cout << options << std::endl;
            return 1;
        }
        const std::string fileName =
            vm.count("readfile") ? std::filesystem::path(vm["readfile"].as<std::string>()).string() : std::string();

        // Until the window front end plays it, the recording is played into a
        // viewer whose window lives in memory.
        auto player = std::make_shared<Player>(fileName, inProcessViewerFactory<MemoryViewer>());
        player->start();
        // Nothing was shown: say why, for whoever started the program.
        if (const std::string why = player->failure(); !why.empty()) std::cerr << "opplay: " << why << std::endl;
        player.reset();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Unhandled Exception reached the top of main: " << e.what() << ", application will now exit"
                  << std::endl;
        return 574;
    }
}
