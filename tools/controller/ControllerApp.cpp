/*
 * Runs a viewer under a controller: reads the command line, prepares the optional relay or VNC
 * gateway, opens the control server, starts the viewer and turns the outcome into an exit code.
 * The helpers come before the viewer because their ports go into its arguments and the connect
 * request. Session then feeds commands to the server and waits for the end. Threads meet in the
 * interrupts counter, which waiting loops poll, and in printMutex, which keeps output lines whole.
 */
#include "tools/controller/ControllerApp.h"

#include "Version.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"
#include "tools/controller/ControllerCommand.h"
#include "tools/controller/FramebufferRelay.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/gateway/Gateway.h"
#include "tools/gateway/GatewayError.h"
#include "tools/gateway/PasswordSource.h"
#include "tools/gateway/VncAddress.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>
#include <mutex>
#include <thread>
#include <variant>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A count and not a flag, because the first signal asks the viewer to close and a further one ends
// it. The handler does nothing but add to it, since taking printMutex there could deadlock with
// the code it interrupted. SIGINT and SIGTERM share the count, so one of each makes two.
std::atomic<int> interrupts{0};

void onSignal(int) { interrupts.fetch_add(1); }

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting poll returns
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a closed output pipe must not kill us mid-session
}

// Shared by standard output and standard error, since lines come from the main thread, the
// server's reading thread and the viewer's error output. It is not recursive, so printLine and
// printError must not be called while it is held.
std::mutex printMutex;

void printLine(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::cout << line << std::endl;
}

void printError(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::cerr << "opcontrol: " << line << std::endl;
}

// The viewer's standard error, passed on line by line; the viewer's line on
// why its session ended ("opview: <reason>: session ended") is kept for the
// transcript.
class ViewerErrorLines {
public:
    void take(const std::string& line) {
        static constexpr std::string_view prefix = "opview: ", suffix = ": session ended";
        std::lock_guard lock(printMutex);
        std::cerr << line << std::endl;
        // The length test keeps prefix and suffix from sharing characters. "opview: session ended"
        // has both, but its 21 characters are fewer than 8 + 15, and without the test the length
        // given to substr would wrap around. "opview: connection lost: session ended" gives
        // "connection lost"; a later match replaces an earlier one.
        if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix))
            reason = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    }
    std::string sessionEndReason() const {
        std::lock_guard lock(printMutex);
        return reason;
    }

private:
    std::string reason;  // guarded by printMutex, with the output it came from
};

// Takes decimal digits only and needs the whole text: "1500" gives 1500, while "15s" stops at the
// s, "-1" does not start with a digit and "4294967296" exceeds 32 bits, so all three give nothing.
// The port option uses it too and checks its own range.
std::optional<std::uint32_t> parseMillis(const std::string& text) {
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Tries the program next to this one, then the build tree's if that was compiled in, and last the
// bare name. The calls take an error code instead of throwing, so a failed lookup moves on to the
// next choice.
std::string defaultViewerProgram() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path sibling = self.parent_path() / "opview";
        if (fs::exists(sibling, ec)) return sibling.string();
    }
#ifdef OPCONTROL_BUILD_TREE_VIEWER
    if (fs::exists(OPCONTROL_BUILD_TREE_VIEWER, ec)) return OPCONTROL_BUILD_TREE_VIEWER;
#endif
    return "opview";
}

// Everything that goes on while a viewer is attached.
class Session {
public:
    // Keeps references and a plain pointer, so all three objects have to outlive the session. A
    // null viewer means that it was started by hand; there is then no process to watch or end,
    // only the connection.
    Session(const ControllerOptions& opts, ControlServer& controlServer, ViewerProcess* viewerProcess)
        : options(opts), server(controlServer), viewer(viewerProcess) {}

    // Runs the commands; false when one of a script's waits failed.
    bool runScript(const std::vector<ControllerCommand>& commands) {
        for (const auto& c : commands) {
            const Outcome outcome = execute(c);
            if (outcome == Outcome::failed) return false;
            // A stop means an interrupt or a session that is over, not a failure: the remaining
            // commands are skipped and finish settles the exit code.
            if (outcome == Outcome::stop) break;
        }
        return true;
    }

    void runTyped() {
        std::string pending;
        char chunk[4096];
        while (!finished()) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&in, 1, 100);
            if (ready <= 0) continue;  // timeout or a signal: look at the state again
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {  // end of input; a last line may lack its line end
                if (!pending.empty()) runTypedLine(pending);
                return;
            }
            pending.append(chunk, static_cast<std::size_t>(got));
            // A read can end in the middle of a line or hold several. Reading "he" and then
            // "lp\nhe" runs "help" and keeps "he" in pending for the next read.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (runTypedLine(line) == Outcome::stop) return;
            }
        }
    }

    // Waits for the viewer to end after the commands; closes it when asked to
    // by a signal or when it does not end on its own after the connection.
    int finish(bool scriptFailed) {
        if (scriptFailed && !server.ended()) sendClose();
        if (!viewer) {
            while (!server.ended()) {
                // Without a process of our own the connection is all there is to wait for. An
                // interrupt closes it, and since close joins the reader, the loop then sees the
                // end.
                if (interrupts.load() > 0) server.close();
                server.waitForEnd(100ms);
            }
            return 0;
        }
        // Starts at 0 and not at the current count, so an interrupt that ended the commands is
        // still acted on here. One signal sends the close and a second ends the viewer; two within
        // the same 100 ms take the count from 0 to 2 and end it directly, as does one signal after
        // the connection has ended.
        int seenInterrupts = 0;
        for (;;) {
            if (const auto code = viewer->wait(100ms)) return *code;
            if (interrupts.load() != seenInterrupts) {
                seenInterrupts = interrupts.load();
                if (seenInterrupts == 1 && !server.ended()) {
                    printError("interrupted: asking the viewer to close");
                    sendClose();
                } else {
                    printError("interrupted again: ending the viewer");
                    return viewer->terminate(2000ms);
                }
            }
            // A viewer that was told to close, or lost its control connection,
            // gets exitTimeout to exit on its own.
            if (server.ended() && !closeSentAt) closeSentAt = std::chrono::steady_clock::now();
            // The clock runs from the last close sent or, without one, from when the end was first
            // seen. If a close went out at 0 s and the connection ended at 3 s, exitTimeout still
            // counts from 0 s.
            if (closeSentAt && std::chrono::steady_clock::now() - *closeSentAt > options.exitTimeout) {
                printError("the viewer did not exit after the session ended: ending it");
                return viewer->terminate(2000ms);
            }
        }
    }

private:
    enum class Outcome { ok, failed, stop };

    void sendClose() {
        if (server.send(IPCRawMsg(IPCCode::close))) closeSentAt = std::chrono::steady_clock::now();
    }

    bool finished() {
        // poll gives an optional exit code, so a viewer that exited with 0 counts as finished as
        // well.
        return interrupts.load() > 0 || server.ended() || (viewer && viewer->poll());
    }

    Outcome runTypedLine(const std::string& line) {
        std::istringstream words(line);
        std::string first;
        if (words >> first && first == "help") {
            std::lock_guard lock(printMutex);
            std::cout << commandHelp() << std::flush;
            return Outcome::ok;
        }
        const ParsedCommand parsed = parseCommand(line);
        if (!parsed.error.empty()) {
            printError(parsed.error);
            return Outcome::ok;
        }
        if (!parsed.command) return Outcome::ok;
        const Outcome outcome = execute(*parsed.command);
        return outcome == Outcome::stop ? Outcome::stop : Outcome::ok;
    }

    Outcome execute(const ControllerCommand& c) {
        using Kind = ControllerCommand::Kind;
        switch (c.kind) {
        case Kind::send:
            if (!server.send(IPCRawMsg(c.code, c.payload))) {
                printError("the control connection is gone");
                return Outcome::stop;
            }
            // A close typed or scripted starts the exit clock just as sendClose does; otherwise
            // finish would wait without limit for a viewer that hangs before the connection ends.
            if (c.code == IPCCode::close) closeSentAt = std::chrono::steady_clock::now();
            return Outcome::ok;
        case Kind::sleep: {
            const auto until = std::chrono::steady_clock::now() + c.duration;
            while (std::chrono::steady_clock::now() < until) {
                if (finished()) return Outcome::stop;
                // Sleeps in steps of at most 20 ms so that an interrupt or the end of the session
                // cuts it short. A deadline that has just passed gives a negative duration, and
                // sleep_for then returns at once.
                std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), 20ms));
            }
            return Outcome::ok;
        }
        case Kind::wait: {
            const auto until = std::chrono::steady_clock::now() + c.duration;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                // left is taken before the wait and held between 0 and 100 ms. A limit of 250 ms
                // gives waits of about 100, 100, 50 and 0, and the last still looks through the
                // history before the command fails. A limit of 0 therefore finds a message that is
                // already there.
                if (server.waitFor(c.code, std::max(0ms, std::min(left, 100ms)))) return Outcome::ok;
                if (server.ended()) {
                    printError("wait " + std::to_string(c.code) + ": the connection ended first");
                    return Outcome::failed;
                }
                if (interrupts.load() > 0) return Outcome::stop;
                if (left <= 0ms) {
                    printError("wait " + std::to_string(c.code) + ": no such message within " +
                               std::to_string(c.duration.count()) + " ms");
                    return Outcome::failed;
                }
            }
        }
        case Kind::waitEnd: {
            const auto until = std::chrono::steady_clock::now() + c.duration;
            while (!server.waitForEnd(100ms)) {
                if (interrupts.load() > 0) return Outcome::stop;
                if (std::chrono::steady_clock::now() >= until) {
                    printError("wait end: the connection still runs after " + std::to_string(c.duration.count()) + " ms");
                    return Outcome::failed;
                }
            }
            return Outcome::ok;
        }
        }
        return Outcome::ok;
    }

    const ControllerOptions& options;
    ControlServer& server;
    ViewerProcess* viewer;
    std::optional<std::chrono::steady_clock::time_point> closeSentAt;  // or when the connection ended
};

// Reads and checks a whole script before anything starts.
std::optional<std::vector<ControllerCommand>> loadScript(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        printError("cannot read script " + file);
        return std::nullopt;
    }
    std::vector<ControllerCommand> commands;
    int number = 0;
    bool ok = true;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const ParsedCommand parsed = parseCommand(line);
        if (!parsed.error.empty()) {
            printError(file + ":" + std::to_string(number) + ": " + parsed.error);
            // Reading goes on after an error, so one run reports every bad line; the caller then
            // gets no commands at all.
            ok = false;
        } else if (parsed.command) {
            commands.push_back(*parsed.command);
        }
    }
    if (!ok) return std::nullopt;
    return commands;
}

}  // namespace

// The first recording keeps the given name and later ones get a number before the extension:
// "out/session.as2" with n = 3 has base 4 and dot 11 and gives "out/session-3.as2". A dot in a
// directory or at the start of the name is no extension, so for n = 2 "a.b/rec" gives "a.b/rec-2"
// and ".rec" gives ".rec-2".
std::string recordingFileName(const std::string& given, int n) {
    if (n <= 1) return given;
    const std::size_t slash = given.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = given.rfind('.');
    const bool extension = dot != std::string::npos && dot > base;  // not a leading dot
    const std::string suffix = "-" + std::to_string(n);
    return extension ? given.substr(0, dot) + suffix + given.substr(dot) : given + suffix;
}

namespace {

// The cache size the viewer was started with, as its options give it: 0
// when the cache is off (a recording carries it for the player's viewer).
int viewerCacheSize(const std::vector<std::string>& args) {
    int size = 300;
    // Later options override earlier ones, and the two are combined only at the end: "--cachesize
    // 500" and "--cache 0" give 0 in either order. An option in last place has no value and is
    // skipped. A size that is not a number gives 0 through atoi.
    bool enabled = true;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--cache") enabled = args[i + 1] != "0" && args[i + 1] != "false";
        if (args[i] == "--cachesize") size = std::atoi(args[i + 1].c_str());
    }
    return enabled ? size : 0;
}

// The colour setting of the viewer's latest report (8 until one came).
int reportedColour(const ControlServer& server) {
    // Goes from the oldest message to the newest, so the last report that decodes wins and one
    // that does not decode leaves the earlier value. received() returns a copy, so the server's
    // lock is not held during the decoding.
    int colour = 8;
    for (const IPCFrame& frame : server.received())
        if (frame.code == IPCCode::updateControls)
            if (const auto controls = IPCUpdateControlsMsg::decode(frame.payload)) colour = controls->colour();
    return colour;
}

int exitCodeFor(GatewayFailure failure) {
    switch (failure) {
    case GatewayFailure::unreachable: return controllerServerUnreachable;
    case GatewayFailure::notRfb: return controllerServerNotRfb;
    case GatewayFailure::refused: return controllerServerRefused;
    case GatewayFailure::authentication: return controllerAuthFailed;
    case GatewayFailure::tls: return controllerTlsFailed;
    }
    return controllerSetupFailed;
}

// The viewer speaks plain RFB when started with its obfuscation off.
std::string viewerProtocolTag(const std::vector<std::string>& args) {
    // The last --obf counts: "false" or "0" gives RFB, and another value or none gives KVX. The
    // gateway gets the result as its tag, so this has to read the viewer's options as the viewer
    // does.
    std::string tag = "KVX";
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--obf") tag = args[i + 1] == "false" || args[i + 1] == "0" ? "RFB" : "KVX";
    return tag;
}

// Runs the VNC server's opening and puts a gateway in front of it; the exit
// code when that fails.
std::variant<std::unique_ptr<Gateway>, int> openGateway(const ControllerOptions& options) {
    std::string error;
    // Dereferenced below without a test: parseControllerOptions has already parsed this text and
    // refuses one that fails. Options built in another way have to meet the same condition.
    const auto address = parseVncAddress(*options.vncServer, error);
    try {
        VncOpeningSettings settings;
        settings.hostName = address->host;
        settings.caFile = options.caFile;
        settings.allowAnonymousTls = options.allowAnonymousTls;
        settings.user = options.vncUser;
        // A function and not a value, so the file is read or the terminal prompted only when the
        // password is asked for. It captures by reference, which is enough because settings ends
        // with this try block.
        settings.password = [&] {
            return options.passwordFile ? readPasswordFile(*options.passwordFile)
                                        : promptPassword("Password for " + *options.vncServer + ": ");
        };
        auto server = std::make_unique<ServerTransport>(address->host, address->port, 10000ms);
        VncOpeningResult opened = runVncServerOpening(*server, settings);
        // Printed before the gateway is built because opened is moved into it below.
        printLine("# VNC server " + *options.vncServer + ": RFB 3." + std::to_string(opened.minor) + ", " +
                  securityName(opened.securityType) +
                  (opened.subtype ? " " + securityName(opened.subtype) : std::string()) + ", desktop \"" +
                  opened.init.name + "\" " + std::to_string(opened.init.width) + "x" + std::to_string(opened.init.height));
        GatewayOptions gatewayOptions;
        gatewayOptions.tag = viewerProtocolTag(options.viewerArgs);
        gatewayOptions.recordFile = options.recordFile;
        gatewayOptions.overwriteRecording = options.overwrite;
        // Captures nothing, since the gateway that holds it is returned and outlives this
        // function. The exit code is not set here; runController asks the gateway with
        // recordingFailed() after closing it.
        gatewayOptions.onRecordingFailed = [](const std::string& why) { printError("the recording failed: " + why); };
        gatewayOptions.encodings = options.vncEncodings;
        gatewayOptions.keepJpeg = options.vncJpeg;
        // Longer than the controller's own wait, because the gateway starts first and the viewer
        // still has to be launched, connect to the control server and get its connect request.
        // With 10000 ms to connect, the gateway is given 30000.
        gatewayOptions.viewerTimeout = options.connectTimeout + 20000ms;
        return std::make_unique<Gateway>(std::move(server), std::move(opened), gatewayOptions);
    } catch (const GatewayError& e) {
        printError(*options.vncServer + ": " + e.what());
        return exitCodeFor(e.failure);
    } catch (const std::exception& e) {
        printError(std::string("cannot start the gateway: ") + e.what());
        return controllerSetupFailed;
    }
}

}  // namespace

// Options, defaults and exit codes are written out by hand here, so a change to one of them
// elsewhere has to be repeated in this text.
std::string controllerUsage() {
    return "Usage: opcontrol [OPTIONS] [AGENT_HOST:PORT] [-- VIEWER_OPTIONS...]\n"
           "       opcontrol [OPTIONS] --vnc HOST[:DISPLAY|::PORT] [-- VIEWER_OPTIONS...]\n"
           "Listens on 127.0.0.1 for the viewer's control connection, starts opview with\n"
           "--signaling 127.0.0.1:<port> and VIEWER_OPTIONS, sends the connect request for\n"
           "the agent, prints every message of the viewer, and runs commands from a script\n"
           "or standard input. Ends with the viewer's exit code.\n"
           "\n"
           "Options:\n"
           "  --port N               control port (default 0: any free port)\n"
           "  --viewer PATH          viewer program (default: opview next to opcontrol,\n"
           "                         in the build tree, or in PATH)\n"
           "  --no-viewer            start no viewer; wait for one started by hand\n"
           "  --script FILE          read commands from FILE instead of standard input\n"
           "  --no-ready-reply       never answer the viewer's ready-for-update (50)\n"
           "  --record-reply R       answer to recording start (51): ok (3), fail (16 1)\n"
           "                         or none (default ok)\n"
           "  --record FILE          relay the viewer to the agent and, from the viewer's\n"
           "                         recording start (51) to its stop (52) or the end of\n"
           "                         the session, record the agent's stream to FILE (.as2);\n"
           "                         later starts in the session record to FILE-2.as2,\n"
           "                         FILE-3.as2, ...; the files are readable by you only\n"
           "  --overwrite            replace recordings that exist (refused otherwise)\n"
           "  --vnc SERVER           connect the viewer through a gateway to a standard VNC\n"
           "                         server: HOST (display 0), HOST:DISPLAY or HOST::PORT\n"
           "  --password-file FILE   the VNC server's password is the file's first line\n"
           "                         (otherwise it is asked for on the terminal)\n"
           "  --user NAME            user name for VeNCrypt Plain (default $USER)\n"
           "  --ca FILE              trusted certificates for VeNCrypt X.509 (default: the\n"
           "                         system's)\n"
           "  --allow-anonymous-tls  accept VeNCrypt TLSNone, TLSVnc and TLSPlain, which\n"
           "                         authenticate no server\n"
           "  --vnc-encodings LIST   ask the server for these encodings instead of the\n"
           "                         viewer's: raw, copyrect, rre, corre, hextile, zlib,\n"
           "                         tight, ultra, zrle, zywrle; jpeg allows JPEG\n"
           "  --connect-timeout MS   time the viewer has to connect (default 10000)\n"
           "  --exit-timeout MS      time the viewer has to exit once its control\n"
           "                         connection ended (default 10000)\n"
           "  -h, --help             this text and the command list\n"
           "  --version              the program's version\n"
           "\n"
           "Exit codes: the viewer's; 2 bad command line or script; 3 a script wait\n"
           "failed; 4 no listener, no viewer or no connection; with --vnc: 5 server\n"
           "unreachable, 6 not an RFB server or it broke off the opening, 7 refused or no\n"
           "security type in common, 8 authentication failed or no password, 9 TLS or\n"
           "certificate failure.\n\n";
}

// Goes through the arguments from left to right and leaves the checks between different options
// until after the loop, so their order does not matter. --help and --version only set a flag, so a
// mistake elsewhere on the line is still reported.
std::optional<ControllerOptions> parseControllerOptions(const std::vector<std::string>& args, std::string& error) {
    ControllerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so that the loop does not read it as an option. Text with a
        // dash is taken too: "--viewer --port" sets the viewer program to "--port".
        const auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        const auto millis = [&](const char* name, std::chrono::milliseconds& target) {
            const auto text = value(name);
            if (!text) return false;
            const auto ms = parseMillis(*text);
            if (!ms) {
                error = std::string(name) + ": not a number of milliseconds: " + *text;
                return false;
            }
            target = std::chrono::milliseconds(*ms);
            return true;
        };
        if (a == "--") {
            options.viewerArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (a == "-h" || a == "--help") {
            options.help = true;
        } else if (a == "--version") {
            options.version = true;
        } else if (a == "--port") {
            const auto text = value("--port");
            if (!text) return std::nullopt;
            const auto port = parseMillis(*text);
            // parseMillis accepts up to 32 bits, so the range is tested before narrowing: 70000
            // would otherwise become 4464.
            if (!port || *port > 65535) {
                error = "--port: not a port number: " + *text;
                return std::nullopt;
            }
            options.port = static_cast<std::uint16_t>(*port);
        } else if (a == "--viewer") {
            const auto text = value("--viewer");
            if (!text) return std::nullopt;
            options.viewerProgram = *text;
        } else if (a == "--no-viewer") {
            options.startViewer = false;
        } else if (a == "--script") {
            const auto text = value("--script");
            if (!text) return std::nullopt;
            options.scriptFile = *text;
        } else if (a == "--record") {
            const auto text = value("--record");
            if (!text) return std::nullopt;
            options.recordFile = *text;
        } else if (a == "--overwrite") {
            options.overwrite = true;
        } else if (a == "--vnc" || a == "--password-file" || a == "--ca" || a == "--user") {
            // Four options with a plain string share this branch, and the nested choice picks the
            // field. --user goes to vncUserGiven, apart from vncUser, so that its use without
            // --vnc can be noticed below.
            const auto text = value(a.c_str());
            if (!text) return std::nullopt;
            (a == "--vnc" ? options.vncServer : a == "--password-file" ? options.passwordFile
                                              : a == "--ca"           ? options.caFile
                                                                      : options.vncUserGiven) = *text;
        } else if (a == "--vnc-encodings") {
            const auto text = value("--vnc-encodings");
            if (!text) return std::nullopt;
            const auto encodings = parseEncodingNames(*text, options.vncJpeg, error);
            if (!encodings) {
                error = "--vnc-encodings: " + error;
                return std::nullopt;
            }
            options.vncEncodings = *encodings;
        } else if (a == "--allow-anonymous-tls") {
            options.allowAnonymousTls = true;
        } else if (a == "--no-ready-reply") {
            options.answerReady = false;
        } else if (a == "--record-reply") {
            const auto text = value("--record-reply");
            if (!text) return std::nullopt;
            if (*text == "ok") options.recordReply = RecordReply::success;
            else if (*text == "fail") options.recordReply = RecordReply::failure;
            else if (*text == "none") options.recordReply = RecordReply::none;
            else {
                error = "--record-reply: ok, fail or none, not " + *text;
                return std::nullopt;
            }
        } else if (a == "--connect-timeout") {
            if (!millis("--connect-timeout", options.connectTimeout)) return std::nullopt;
        } else if (a == "--exit-timeout") {
            if (!millis("--exit-timeout", options.exitTimeout)) return std::nullopt;
        } else if (a.rfind("-", 0) == 0) {
            error = "unknown option " + a + " (viewer options go after --)";
            return std::nullopt;
        } else if (!options.agent) {
            options.agent = a;
        } else {
            error = "more than one agent given: " + *options.agent + " and " + a;
            return std::nullopt;
        }
    }
    if (options.agent) {
        // Tries the same connect command that runController builds later, so a bad address is
        // refused before anything starts and the later parse can be used without a test.
        const ParsedCommand connect = parseCommand("connect " + *options.agent);
        if (!connect.command) {
            error = "agent " + *options.agent + ": " + connect.error;
            return std::nullopt;
        }
    }
    if (options.vncServer) {
        if (options.agent) {
            error = "give either an agent or --vnc, not both";
            return std::nullopt;
        }
        if (!parseVncAddress(*options.vncServer, error)) {
            error = "--vnc: " + error;
            return std::nullopt;
        }
        const char* user = std::getenv("USER");
        // getenv returns null when USER is not set, and a string must not be made from null. An
        // empty name given with --user is kept and not replaced by USER.
        options.vncUser = options.vncUserGiven.value_or(user ? user : "");
    } else if (options.passwordFile || options.caFile || options.allowAnonymousTls || options.vncUserGiven ||
               !options.vncEncodings.empty()) {
        error = "--password-file, --ca, --user, --allow-anonymous-tls and --vnc-encodings go with --vnc";
        return std::nullopt;
    }
    if (options.recordFile && !options.agent && !options.vncServer) {
        error = "--record needs the agent HOST:PORT or --vnc";
        return std::nullopt;
    }
    return options;
}

// Checks the script and the recording file before it opens a socket or starts a process. Failures
// up to the viewer's connection return at once with a code; after it, control runs through
// Session::finish and then closes the helpers in a fixed order.
int runController(const ControllerOptions& options) {
    if (options.help) {
        std::cout << controllerUsage() << commandHelp();
        return 0;
    }
    if (options.version) {
        std::cout << "opcontrol " << OPVIEW_VERSION_STRING << std::endl;
        return 0;
    }
    std::vector<ControllerCommand> script;
    if (options.scriptFile) {
        auto loaded = loadScript(*options.scriptFile);
        if (!loaded) return controllerUsageError;
        script = std::move(*loaded);
    }

    initLogging("opcontrol");
    installSignalHandlers();

    ControlServerOptions serverOptions;
    serverOptions.port = options.port;
    serverOptions.answerReady = options.answerReady;
    serverOptions.recordReply = options.recordReply;
    std::unique_ptr<FramebufferRelay> relay;
    std::unique_ptr<ControlServer> server;
    std::function<bool()> recordStart;
    std::function<void()> recordStop;
    int recordingStarts = 0;
    // Atomic because callbacks set it besides this function; recordingStarts is used only by
    // recordStart on the reading thread.
    std::atomic<bool> recordingFailed{false};
    std::string connectTarget = options.agent.value_or("");
    std::unique_ptr<Gateway> gateway;
    // A recording would refuse to replace the file: say so before anything starts.
    if (options.recordFile && !options.overwrite && std::filesystem::exists(*options.recordFile)) {
        printError(*options.recordFile + " exists (--overwrite replaces it)");
        return controllerUsageError;
    }
    if (options.vncServer) {
        auto opened = openGateway(options);
        if (const int* code = std::get_if<int>(&opened)) return *code;
        gateway = std::move(std::get<std::unique_ptr<Gateway>>(opened));
        connectTarget = "127.0.0.1:" + std::to_string(gateway->port());
        if (options.recordFile) printLine("# recording to " + *options.recordFile);
    } else if (options.recordFile) {
        // Splits at the last colon: "host:5900" gives "host" and 5900. stoi throws on text it
        // cannot read, which is why it stands inside the try.
        const std::size_t colon = options.agent->rfind(':');
        try {
            relay = std::make_unique<FramebufferRelay>(options.agent->substr(0, colon),
                                                       static_cast<std::uint16_t>(std::stoi(options.agent->substr(colon + 1))));
        } catch (const std::exception& e) {
            printError(std::string("cannot relay to the agent: ") + e.what());
            return controllerSetupFailed;
        }
        connectTarget = "127.0.0.1:" + std::to_string(relay->port());
        relay->onRecordingFailed([&](const std::string& why) {
            recordingFailed = true;
            printError("the recording ended: " + why);
        });
        // Captures server by reference while it is still null; it is filled below, before
        // acceptViewer starts the thread that calls this. The colour and desktop name are read at
        // each start, so the recording has the values of that moment.
        recordStart = [&] {
            RecordingWriter::Settings settings{reportedColour(*server), viewerCacheSize(options.viewerArgs),
                                               relay->desktopName().value_or("")};
            // The count rises even when the start fails, so the next attempt gets a new name:
            // after rec.as2 fails, rec-2.as2 is tried.
            const std::string file = recordingFileName(*options.recordFile, ++recordingStarts);
            const bool ok = relay->startRecording(file, settings, options.overwrite);
            // The file's own trouble (it exists, cannot be made or written)
            // fails the session; an agent that gives no start point does not.
            const std::string why = ok ? std::string() : relay->recordingFailure();
            printLine(ok ? "# recording to " + file : "# cannot record to " + file + (why.empty() ? "" : ": " + why));
            if (!why.empty()) recordingFailed = true;
            return ok;
        };
        recordStop = [&] {
            relay->stopRecording();
            printLine("# recording stopped");
        };
    }
    try {
        server = std::make_unique<ControlServer>(serverOptions);
    } catch (const std::exception& e) {
        printError("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + e.what());
        return controllerSetupFailed;
    }
    // Set only for the relay. With a gateway recordStart is empty, so the server answers the
    // viewer by --record-reply, and the file name has gone to the gateway instead.
    if (recordStart) server->setRecordingHandlers(recordStart, recordStop);
    server->setObserver([](const std::string& line) {
        if (line.rfind("end: ", 0) == 0)
            printLine("# control connection ended: " + line.substr(5));
        else
            printLine(line);
    });
    const std::string endpoint = "127.0.0.1:" + std::to_string(server->port());
    printLine("# listening on " + endpoint);

    // Declared before viewer, because locals are destroyed in reverse order and the viewer's
    // callback refers to this object.
    ViewerErrorLines viewerErrors;
    std::unique_ptr<ViewerProcess> viewer;
    if (options.startViewer) {
        const std::string program = options.viewerProgram.empty() ? defaultViewerProgram() : options.viewerProgram;
        std::vector<std::string> args = {"--signaling", endpoint};
        args.insert(args.end(), options.viewerArgs.begin(), options.viewerArgs.end());
        try {
            viewer = std::make_unique<ViewerProcess>(program, args,
                                                     [&](const std::string& line) { viewerErrors.take(line); });
        } catch (const std::exception& e) {
            printError(e.what());
            return controllerSetupFailed;
        }
        printLine("# started " + program + " (pid " + std::to_string(viewer->pid()) + ")");
    }

    // Gives up early on an interrupt or when the viewer has exited, so a viewer that fails at once
    // does not cost the whole connect timeout.
    const bool accepted = server->acceptViewer(options.connectTimeout, [&] {
        return interrupts.load() > 0 || (viewer && viewer->poll());
    });
    if (!accepted) {
        if (viewer && viewer->poll()) {
            printError("the viewer exited with code " + std::to_string(*viewer->poll()) + " before it connected");
            return *viewer->poll();
        }
        printError(interrupts.load() > 0 ? "interrupted before the viewer connected"
                                         : "no viewer connected within " +
                                               std::to_string(options.connectTimeout.count()) + " ms");
        if (viewer) viewer->terminate(2000ms);
        return controllerSetupFailed;
    }
    printLine("# viewer connected");

    Session session(options, *server, viewer.get());
    bool scriptOk = true;
    if (!connectTarget.empty()) {
        const ParsedCommand connect = parseCommand("connect " + connectTarget);
        scriptOk = session.runScript({*connect.command});
    }
    if (scriptOk) {
        if (options.scriptFile)
            scriptOk = session.runScript(script);
        else
            session.runTyped();
    }
    const int viewerCode = session.finish(!scriptOk);
    // The server closes first: this joins the reading thread, so no recording handler can still be
    // using the relay when that closes.
    server->close();
    if (relay) relay->close();
    if (gateway) {
        gateway->close();
        printLine("# gateway ended: " + gateway->endReason());
        if (gateway->recordingFailed()) recordingFailed = true;
    }
    if (viewer) {
        // The viewer has exited; its last lines may still be in the pipe.
        viewer->waitForErrorOutputEnd(1000ms);
        if (const std::string reason = viewerErrors.sessionEndReason(); !reason.empty())
            printLine("# session ended: " + reason);
        printLine("# viewer exited with code " + std::to_string(viewerCode));
    }
    // A failed script outranks the viewer's code, and a nonzero viewer code outranks a failed
    // recording: with the recording failed, viewer code 0 becomes controllerRecordingFailed, but 6
    // stays 6.
    if (!scriptOk) return controllerScriptFailed;
    // A session whose recording failed does not end as a good one.
    return viewerCode == 0 && recordingFailed ? controllerRecordingFailed : viewerCode;
}
