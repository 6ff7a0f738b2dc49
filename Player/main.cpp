#include "Player/WinPlayer.h"
#include "Version.h"
#include "logging/Logger.h"
#include "winfront/qt/QtWindowSystem.h"

#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <cstdlib>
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
            ("version", "Prints the program's version, then exits")
            ("readfile", po::value<std::string>(), "pathname of .as2 file");
        // clang-format on
        po::variables_map vm;
        // No positional argument: a file name without --readfile is refused
        // rather than silently dropped.
        const po::positional_options_description noPositional;
        po::store(po::command_line_parser(argc, argv).options(options).positional(noPositional).run(), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cout << options << std::endl;
            return 1;
        }
        if (vm.count("version")) {
            std::cout << "opplay " << OPVIEW_VERSION_STRING << std::endl;
            return 0;
        }
        const std::string fileName =
            vm.count("readfile") ? std::filesystem::path(vm["readfile"].as<std::string>()).string() : std::string();

        // The Qt application lives on this thread, which runs the file
        // chooser and the viewer's window, and outlasts the player. Without
        // a display the window runs on the offscreen platform.
        QtApplication application("opplay");
        auto player = std::make_shared<WinPlayer>(fileName);
        player->start();
        // Nothing was shown: say why, for whoever started the program.
        if (const std::string why = player->failure(); !why.empty()) std::cerr << "opplay: " << why << std::endl;
        // What the window showed last, as opview leaves it.
        if (const char* screenshot = std::getenv("OPVIEW_SCREENSHOT"); screenshot && player->windowViewer())
            if (!player->writeScreenshot(screenshot))
                logWarning("Player", (boost::format("cannot write screenshot %1%") % screenshot).str());
        player.reset();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Unhandled Exception reached the top of main: " << e.what() << ", application will now exit"
                  << std::endl;
        return 574;
    }
}
