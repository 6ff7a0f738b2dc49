#include "Player/WinPlayer.h"
#include "Player/export/ExportProgress.h"
#include "Player/export/RecordingExport.h"
#include "Version.h"
#include "logging/Logger.h"
#include "winfront/qt/QtWindowSystem.h"

#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <unistd.h>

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
            ("readfile", po::value<std::string>(), "pathname of .as2 file")
            ("export-video", po::value<std::string>(), "writes the recording as an H.264 video (MP4) to this file, "
                                                       "without a window")
            ("fps", po::value<int>()->default_value(10), "frames a second of the video (1 to 60)")
            ("from", po::value<std::string>(), "the video starts at this moment (seconds, [hh:]mm:ss[.fff])")
            ("to", po::value<std::string>(), "the video ends at this moment (seconds, [hh:]mm:ss[.fff] or end)")
            ("subsampled-chroma", "4:2:0 colour: plays in every player, but thin coloured text loses colour")
            ("export-frame", po::value<std::vector<std::string>>()->multitoken(),
             "TIME OUT.png: writes the picture at that moment (seconds, [hh:]mm:ss[.fff] or end), without a window");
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

        if (vm.count("export-video") || vm.count("export-frame")) {
            ExportRequest request;
            std::string problem;
            const auto moment = [&](const std::string& option, const std::string& text) {
                std::string error;
                auto parsed = parsePlaybackMoment(text, error);
                if (!parsed && problem.empty()) problem = "--" + option + ": " + error;
                return parsed.value_or(PlaybackMoment{});
            };
            if (fileName.empty()) problem = "an export needs the recording: --readfile FILE";
            if (vm.count("export-video") && vm.count("export-frame"))
                problem = "--export-video and --export-frame cannot be given together";
            request.recording = fileName;
            if (vm.count("export-video")) {
                request.output = vm["export-video"].as<std::string>();
                request.framesPerSecond = vm["fps"].as<int>();
                if (request.framesPerSecond < 1 || request.framesPerSecond > 60) problem = "--fps: from 1 to 60";
                if (vm.count("from")) request.from = moment("from", vm["from"].as<std::string>());
                if (vm.count("to")) request.to = moment("to", vm["to"].as<std::string>());
                request.subsampledChroma = vm.count("subsampled-chroma") > 0;
            } else {
                const auto& values = vm["export-frame"].as<std::vector<std::string>>();
                if (values.size() != 2) {
                    problem = "--export-frame takes a moment and a file: --export-frame TIME OUT.png";
                } else {
                    request.kind = ExportRequest::Kind::frame;
                    request.moment = moment("export-frame", values[0]);
                    request.output = values[1];
                }
            }
            if (!problem.empty()) {
                std::cerr << "opplay: " << problem << std::endl;
                return 1;
            }
            return runExport(request, std::cerr, ExportProgress::isTerminal(STDERR_FILENO));
        }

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
