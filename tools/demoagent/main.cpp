// opagent: the demo agent program. Prints the port it listens on as the
// first line of standard output, then serves viewers until it is killed,
// interrupted, or --seconds have passed.

#include "Version.h"
#include "tools/demoagent/DemoAgent.h"

#include <boost/program_options.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <regex>

namespace po = boost::program_options;

namespace {

// Reads WIDTHxHEIGHT and throws std::invalid_argument, which main() turns into a usage error. The
// pattern must match the whole text, so "1280 x 800" is refused. Five digits at most keep
// std::stoi from overflowing; "9000x800" passes the pattern and fails the range check.
void parseSize(const std::string& text, int& width, int& height) {
    static const std::regex form(R"((\d{1,5})x(\d{1,5}))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) throw std::invalid_argument("--size must look like 1280x800");
    width = std::stoi(m[1]);
    height = std::stoi(m[2]);
    if (width < demoagent::DemoDesktopScene::minWidth || height < demoagent::DemoDesktopScene::minHeight || width > 8192 ||
        height > 8192)
        throw std::invalid_argument("--size must be between 320x240 and 8192x8192");
}

}  // namespace

// Exit status 0 means a normal end, including --help and --version; 2 means the options were
// wrong; 1 means the agent failed to start or run.
int main(int argc, char** argv) {
    demoagent::AgentOptions options;
    int port = 0;
    double seconds = 0;
    try {
        po::options_description description("opagent [OPTIONS]", 100, 50);
        // clang-format off
        description.add_options()
            ("help,h", "this text")
            ("version", "the program's version")
            ("port", po::value<int>(&port)->default_value(0), "TCP port on 127.0.0.1 (0: any free port)")
            ("size", po::value<std::string>()->default_value("1280x800"), "desktop size WIDTHxHEIGHT")
            ("frames-per-second", po::value<double>(&options.framesPerSecond)->default_value(10.0), "animation frames per second")
            ("seconds", po::value<double>(&seconds)->default_value(0), "run this long, then exit (0: until killed)")
            ("rfb", po::bool_switch(&options.rfb), "speak standard RFB 3.8 instead of the private variant")
            ("max-connections", po::value<int>(&options.maxConnections)->default_value(4), "viewers served at once")
            ("name", po::value<std::string>(&options.name)->default_value(options.name), "desktop name in ServerInit")
            ("encoding", po::value<std::string>(), "serve this encoding when the viewer lists it (raw, rre, corre, hextile, zlib, tight, ultra, zrle, ultrazip)")
            ("scene", po::value<std::string>()->default_value("desktop"), "desktop: the animated desktop, changed areas only; full: every update is the whole screen with a new picture, sent as soon as asked (for benchmarks)");
        // clang-format on
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, description), vm);
        if (vm.count("help")) {
            std::cout << description;
            return 0;
        }
        if (vm.count("version")) {
            std::cout << "opagent " << OPVIEW_VERSION_STRING << std::endl;
            return 0;
        }
        // Until this call the parsed values sit only in vm; it copies them into port, seconds and
        // the bound option fields. The checks on seconds and the name therefore have to follow it.
        po::notify(vm);
        parseSize(vm["size"].as<std::string>(), options.width, options.height);
        if (seconds < 0) throw std::invalid_argument("--seconds must not be negative");
        if (options.name.size() > 255) throw std::invalid_argument("--name is too long");
        const std::string scene = vm["scene"].as<std::string>();
        if (scene != "desktop" && scene != "full") throw std::invalid_argument("--scene must be desktop or full");
        options.fullScreenScene = scene == "full";
        // This option has no default, so its count is zero unless it was given, and the viewer's
        // own order then decides. A name such as "copyrect" is rejected, because only encodings
        // that carry pixels are looked up.
        if (vm.count("encoding")) {
            options.preferredEncoding = demoagent::rectEncodingNamed(vm["encoding"].as<std::string>());
            if (!options.preferredEncoding) throw std::invalid_argument("--encoding names no encoding the agent serves");
        }
    } catch (const std::exception& e) {
        std::cerr << "opagent: " << e.what() << "\n(opagent --help lists the options)" << std::endl;
        return 2;
    }

    // The signals are taken by sigtimedwait below, before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so blocking here covers the
    // agent's threads as well. Otherwise one of them could take the signal and the process would
    // die without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the viewer has closed then returns an error to the caller instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        demoagent::DemoAgent agent(options, port);
        // Asks the agent for the port, since the requested one may be 0. std::endl flushes, so a
        // program reading this through a pipe gets the line at once. All later messages go to
        // standard error.
        std::cout << agent.port() << std::endl;
        std::cerr << "opagent: serving a " << options.width << "x" << options.height << " desktop on 127.0.0.1:"
                  << agent.port() << (options.rfb ? " (RFB 3.8)" : "") << std::endl;
        agent.start();

        // The cast turns fractional seconds into the clock's own ticks, so that the deadline has
        // the type now() returns. With 0 seconds the deadline has already passed, and the loop
        // ignores it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                     std::chrono::duration<double>(seconds));
        while (seconds == 0 || std::chrono::steady_clock::now() < deadline) {
            // Waits 0.2 seconds at most per round, so the deadline is noticed about that late:
            // --seconds 1 may serve for up to about 1.2 seconds. On a timeout sigtimedwait()
            // returns -1, which matches neither signal, and the loop goes round again.
            const timespec tick{0, 200 * 1000 * 1000};
            const int signal = sigtimedwait(&signals, nullptr, &tick);
            if (signal == SIGINT || signal == SIGTERM) break;
        }
        agent.stop();
        const demoagent::AgentStats& s = agent.stats();
        std::cerr << "opagent: " << s.connections << " connections, " << s.updates << " updates, " << s.rectangles
                  << " rectangles, " << s.bytes << " bytes, " << s.copyRects << " copies, " << s.cacheEntries
                  << " cache entries, " << s.cacheReplays << " replays, " << s.recordStarts << " recording starts"
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "opagent: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
