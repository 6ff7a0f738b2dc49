// op_soak: opview against the demo agent for a long time, the way an
// operator's day goes: continuous updates with cache traffic, clipboard text
// both ways, typing and pointer moves, and a control request every few
// seconds (colour changes, fit, refresh, handing control over and taking it
// back). Every 10 s it samples each viewer's resident memory, open
// descriptors, threads and log size into a CSV file. At the end it checks
// that every colour change the controller asked for came back in the
// viewer's control updates, once and in order, and prints a summary.
//
//   op_soak --minutes 60 --out build/soak
//   op_soak --minutes 10 --viewers 8 --out build/soak-8
//
// Needs an X display with a window manager; run it through run-soak.sh,
// which provides one and draws the plot.
#include "X11Desktop.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ControllerCommand.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/demoagent/DemoAgent.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Options {
    double minutes = 60;
    int viewers = 1;
    fs::path out = "soak";
    std::chrono::seconds sampleEvery{10};
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--minutes")
            o.minutes = std::stod(value());
        else if (arg == "--viewers")
            o.viewers = std::stoi(value());
        else if (arg == "--out")
            o.out = value();
        else if (arg == "--sample-seconds")
            o.sampleEvery = std::chrono::seconds(std::stoi(value()));
        else
            throw std::invalid_argument("unknown option " + arg +
                                        " (options: --minutes M, --viewers N, --out DIR, --sample-seconds S)");
    }
    if (o.minutes <= 0 || o.viewers < 1 || o.viewers > 16 || o.sampleEvery.count() < 1)
        throw std::invalid_argument("--minutes must be above 0, --viewers 1..16, --sample-seconds at least 1");
    return o;
}

// ---- What a process uses ---------------------------------------------------

struct Usage {
    long residentKiB = -1;
    int descriptors = -1;
    int threads = -1;
    std::uintmax_t logBytes = 0;
};

Usage usageOf(pid_t pid, const fs::path& workingFolder) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") status >> u.residentKiB;
        if (key == "Threads:") status >> u.threads;
        status.ignore(1 << 10, '\n');
    }
    if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        u.descriptors = 0;
        while (const dirent* entry = readdir(fds)) u.descriptors += entry->d_name[0] != '.';
        closedir(fds);
    }
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(workingFolder / "Log", ignored))
        u.logBytes += entry.file_size(ignored);
    return u;
}

// ---- One viewer with its agent and controller ------------------------------

class Session {
public:
    Session(int number, const fs::path& folder) : index(number), workingFolder(folder) {
        fs::create_directories(workingFolder);
        demoagent::AgentOptions options;
        options.width = 1280;
        options.height = 800;
        options.framesPerSecond = 10;
        options.name = "soak " + std::to_string(number);
        options.clipboard = outbox;
        options.log = [](const std::string&) {};
        options.onInput = [this](const testagent::ClientMessage& message) {
            if (message.type == 6) ++clipboardTextsReceived;  // ClientCutText
        };
        agent = std::make_unique<demoagent::DemoAgent>(options);
        agent->start();
        const fs::path previous = fs::current_path();
        fs::current_path(workingFolder);  // the viewer writes its Log folder here
        viewer = std::make_unique<ViewerProcess>(
            OPVIEW_PATH, std::vector<std::string>{"--signaling", "127.0.0.1:" + std::to_string(controller.port()),
                                                  "--color", "100"});
        fs::current_path(previous);
        if (!controller.acceptViewer(15s)) throw std::runtime_error("viewer " + std::to_string(number) + " did not connect");
        controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), static_cast<std::uint16_t>(agent->port())));
        if (!controller.waitFor(IPCCode::readyForUpdate, 15s))
            throw std::runtime_error("viewer " + std::to_string(number) + " did not reach the agent");
    }

    // The next control request of the cycle. A colour change must come back
    // in the viewer's control updates before the next one is asked for.
    void nextRequest() {
        static const char* const cycle[] = {"color 16", "fit", "refresh", "control off", "color 8",
                                            "control on", "fit", "color 100", "refresh"};
        const std::string line = cycle[step++ % std::size(cycle)];
        const ParsedCommand parsed = parseCommand(line);
        if (!parsed.command) throw std::logic_error("bad soak request " + line);
        if (!controller.send(IPCRawMsg(parsed.command->code, parsed.command->payload))) ++requestsFailed;
        ++requestsSent;
        if (line.rfind("color ", 0) != 0) return;
        const int wanted = std::stoi(line.substr(6));
        ++colourChanges;
        // Updates for other requests carry the colour in force: the last
        // one asked for, then the new one; anything else is out of order.
        for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            const auto frame = controller.waitFor(IPCCode::updateControls, 1s);
            if (!frame) continue;
            const auto controls = IPCUpdateControlsMsg::decode(frame->payload);
            if (!controls) continue;
            if (controls->colour() == wanted) {
                colour = wanted;
                return;
            }
            if (controls->colour() != colour) ++colourOutOfOrder;
        }
        ++colourLost;
    }

    void putAgentClipboard() { outbox->put("from the agent " + std::to_string(++agentTexts)); }

    // The viewer's main window: the first one of that name not yet taken
    // by another session.
    std::uint64_t window(X11Desktop& desktop, std::vector<std::uint64_t>& taken) {
        if (!mainWindow)
            for (const std::uint64_t w : desktop.findWindows("HelmixViewer"))
                if (std::find(taken.begin(), taken.end(), w) == taken.end() && !desktop.viewableChildren(w).empty()) {
                    mainWindow = w;
                    taken.push_back(w);
                    break;
                }
        return mainWindow.value_or(0);
    }

    const int index;
    const fs::path workingFolder;
    std::shared_ptr<demoagent::ClipboardOutbox> outbox = std::make_shared<demoagent::ClipboardOutbox>();
    ControlServer controller;
    std::unique_ptr<demoagent::DemoAgent> agent;
    std::unique_ptr<ViewerProcess> viewer;
    std::atomic<int> clipboardTextsReceived{0};
    int agentTexts = 0;
    int colour = 100;
    std::size_t step = 0;
    int requestsSent = 0, requestsFailed = 0, colourChanges = 0, colourLost = 0, colourOutOfOrder = 0;
    std::optional<std::uint64_t> mainWindow;
    bool endedOnItsOwn = false;  // a fault: the others go on without it
};

struct Sample {
    double seconds;
    int viewer;
    Usage usage;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "op_soak: " << e.what() << std::endl;
        return 2;
    }
    X11Desktop desktop;
    if (!desktop.connected() || !haveXdotool()) {
        std::cerr << "op_soak: needs an X display and xdotool (run it through run-soak.sh)" << std::endl;
        return 2;
    }
    fs::create_directories(options.out);
    {
        const fs::path previous = fs::current_path();
        fs::current_path(options.out);
        initLogging("opsoak");
        fs::current_path(previous);
    }

    std::vector<std::unique_ptr<Session>> sessions;
    try {
        for (int i = 0; i < options.viewers; ++i)
            sessions.push_back(std::make_unique<Session>(i, fs::absolute(options.out) / ("viewer" + std::to_string(i))));
    } catch (const std::exception& e) {
        std::cerr << "op_soak: " << e.what() << std::endl;
        return 1;
    }

    std::ofstream csv(options.out / "samples.csv");
    csv << "seconds,viewer,resident_kib,descriptors,threads,log_bytes\n";
    std::vector<Sample> samples;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(options.minutes * 60));
    auto nextSample = start;
    std::uint64_t tick = 0;
    bool viewerEnded = false;
    std::vector<std::uint64_t> windowsTaken;
    std::printf("soak: %d viewer(s) for %.1f minutes, samples every %lld s into %s\n", options.viewers,
                options.minutes, static_cast<long long>(options.sampleEvery.count()),
                (options.out / "samples.csv").c_str());
    std::fflush(stdout);

    for (; std::chrono::steady_clock::now() < end; ++tick) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSample) {
            const double seconds = std::chrono::duration<double>(now - start).count();
            for (const auto& s : sessions) {
                if (s->endedOnItsOwn) continue;
                const Usage u = usageOf(s->viewer->pid(), s->workingFolder);
                samples.push_back({seconds, s->index, u});
                csv << static_cast<long>(seconds) << ',' << s->index << ',' << u.residentKiB << ',' << u.descriptors
                    << ',' << u.threads << ',' << u.logBytes << '\n';
            }
            csv.flush();
            nextSample += options.sampleEvery;
        }
        // Once a second one viewer gets pointer moves, every 5 s five typed
        // keys (each key is a line of the viewer's debug log); every 3 s each
        // viewer gets a control request; every 5 s the agents' and every 7 s
        // the desktop's clipboard changes.
        Session& typedInto = *sessions[tick % sessions.size()];
        if (const std::uint64_t window = typedInto.endedOnItsOwn ? 0 : typedInto.window(desktop, windowsTaken)) {
            // Typing goes where the focus is: the viewer's window first.
            xdotool("windowactivate --sync " + std::to_string(window));
            xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(40 + tick % 300) + " " +
                    std::to_string(40 + tick % 200));
            if (tick % 5 == 2) xdotool("type --delay 20 soak" + std::to_string(tick % 10));
        }
        if (tick % 3 == 0)
            for (const auto& s : sessions)
                if (!s->endedOnItsOwn) s->nextRequest();
        if (tick % 5 == 0)
            for (const auto& s : sessions) s->putAgentClipboard();
        if (tick % 7 == 0)
            std::system(("printf 'from the desktop " + std::to_string(tick) + "' | xclip -selection clipboard").c_str());
        for (const auto& s : sessions)
            if (!s->endedOnItsOwn && s->viewer->poll()) {
                std::fprintf(stderr, "soak: viewer %d ended on its own after %.0f s (see its log in %s)\n", s->index,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                             s->workingFolder.c_str());
                s->endedOnItsOwn = viewerEnded = true;
            }
        if (std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->endedOnItsOwn; })) break;
        std::this_thread::sleep_until(now + 1s);
    }

    // ---- Summary ---------------------------------------------------------
    bool met = !viewerEnded;
    const double settledAfter = std::min(300.0, options.minutes * 60 / 2);
    for (const auto& s : sessions) {
        if (s->endedOnItsOwn) std::printf("viewer %d: ended on its own (a fault)\n", s->index);
        long rssMin = -1, rssMax = -1;
        int fdMin = 1 << 30, fdMax = 0, thMin = 1 << 30, thMax = 0;
        // The log's growth is taken over the settled part too (the start
        // writes its own lines once).
        std::uintmax_t logFirst = 0, logLast = 0;
        double firstSeconds = -1, lastSeconds = 0;
        for (const Sample& sample : samples) {
            if (sample.viewer != s->index) continue;
            logLast = sample.usage.logBytes;
            if (sample.seconds < settledAfter) continue;
            if (firstSeconds < 0) {
                firstSeconds = sample.seconds;
                logFirst = sample.usage.logBytes;
            }
            lastSeconds = sample.seconds;
            fdMin = std::min(fdMin, sample.usage.descriptors);
            fdMax = std::max(fdMax, sample.usage.descriptors);
            thMin = std::min(thMin, sample.usage.threads);
            thMax = std::max(thMax, sample.usage.threads);
            rssMin = rssMin < 0 ? sample.usage.residentKiB : std::min(rssMin, sample.usage.residentKiB);
            rssMax = std::max(rssMax, sample.usage.residentKiB);
        }
        if (firstSeconds < 0) {
            std::printf("viewer %d: no samples after %.0f s\n", s->index, settledAfter);
            met = false;
            continue;
        }
        const double settledHours = (lastSeconds - firstSeconds) / 3600;
        const double logPerHour = settledHours > 0 ? double(logLast - logFirst) / settledHours : 0;
        std::printf("viewer %d: after %.0f s resident %.1f..%.1f MiB (spread %.2f MiB), descriptors %d..%d, threads "
                    "%d..%d; log %.1f KiB, growing %.1f KiB an hour\n",
                    s->index, settledAfter, double(rssMin) / 1024, double(rssMax) / 1024,
                    double(rssMax - rssMin) / 1024, fdMin, fdMax, thMin, thMax, double(logLast) / 1024,
                    logPerHour / 1024);
        std::printf("viewer %d: %d control requests (%d not written), %d colour changes, %d lost, %d out of order; "
                    "%d clipboard texts reached the agent\n",
                    s->index, s->requestsSent, s->requestsFailed, s->colourChanges, s->colourLost,
                    s->colourOutOfOrder, s->clipboardTextsReceived.load());
        met = met && s->requestsFailed == 0 && s->colourLost == 0 && s->colourOutOfOrder == 0 && fdMin == fdMax &&
              thMin == thMax && double(rssMax - rssMin) <= 4 * 1024 && logPerHour < 1024 * 1024;
    }
    // Close every window; each viewer must end with 0.
    for (const auto& s : sessions) {
        if (s->viewer->poll()) continue;
        s->controller.send(IPCRawMsg(IPCCode::close));
        const auto code = s->viewer->wait(5s);
        if (code != std::optional<int>(0)) {
            std::printf("viewer %d: did not end with 0 after the close\n", s->index);
            met = false;
        }
    }
    std::printf("soak: %s\n", met ? "every target met" : "a target was missed");
    return met ? 0 : 1;
}
