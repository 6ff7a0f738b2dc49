// The viewer through the gateway against real VNC servers: TigerVNC's Xvnc
// and x11vnc on Xvfb, each on a small private display showing a scene with
// text, a photo-like picture and a moving window. Once the scene has
// settled, the viewer's screenshot must equal the server's screen in the
// viewer's pixel format, for every encoding the server offers and at the
// viewer's colour settings 8, 16 and full colour. Openings with passwords
// and certificates run the real opcontrol.
#include "LocalServer.h"
#include "ServerScreen.h"
#include "control/IPCMsg.h"
#include "core/ViewerParameters.h"
#include "logging/Logger.h"
#include "support/PngFile.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "tools/controller/ControlServer.h"
#include "tools/controller/ViewerProcess.h"
#include "tools/gateway/Gateway.h"
#include "tools/gateway/ViewerMessageFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 320;
constexpr int screenHeight = 240;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Runs a program with DISPLAY set for it alone.
std::unique_ptr<ViewerProcess> startOnDisplay(const std::string& display, const std::string& program,
                                              const std::vector<std::string>& args) {
    const char* previous = std::getenv("DISPLAY");
    const std::string saved = previous ? previous : "";
    ::setenv("DISPLAY", display.c_str(), 1);
    auto process = std::make_unique<ViewerProcess>(program, args);
    if (previous)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    return process;
}

// The server's screen, once it has settled: two reads 400 ms apart agree.
std::vector<std::uint32_t> settledScreen(const std::string& display) {
    auto last = grabScreen(display, screenWidth, screenHeight).value_or(std::vector<std::uint32_t>{});
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(400ms);
        auto now = grabScreen(display, screenWidth, screenHeight).value_or(std::vector<std::uint32_t>{});
        if (now == last) return now;
        last = std::move(now);
    }
    return last;
}

// How far the viewer's picture is from the server's screen. In the viewer's
// pixel format each of the server's 8-bit samples lies between two levels;
// servers differ in which one they send near the middle (Xvnc rounds up a
// little earlier than libvncserver), so the viewer's sample, converted back,
// must be one of the two. In full colour that is the sample itself.
struct Difference {
    std::size_t differing = 0;  // pixels whose samples are not the server's
    double meanError = 0;       // per sample, 0-255
    int maxError = 0;
};

Difference compare(const std::vector<std::uint32_t>& server, const std::vector<std::uint32_t>& shown,
                   const PixelFormat& f) {
    Difference d;
    double total = 0;
    const int maxima[3] = {f.redMax, f.greenMax, f.blueMax};
    for (std::size_t i = 0; i < server.size(); ++i) {
        bool same = true;
        for (int c = 0; c < 3; ++c) {
            const int shift = 16 - 8 * c;
            const int s = int(server[i] >> shift & 0xFF), v = int(shown[i] >> shift & 0xFF), max = maxima[c];
            const int level = (v * max + 127) / 255;
            same = same && level >= s * max / 255 && level <= (s * max + 254) / 255;
            const int error = std::abs(s - v);
            total += error;
            d.maxError = std::max(d.maxError, error);
        }
        d.differing += !same;
    }
    d.meanError = total / (3.0 * double(server.size()));
    return d;
}

PixelFormat viewerFormat(int colour) {
    const PixelLayout layout = pixelLayoutFor(static_cast<std::uint16_t>(colour));
    return pixelFormatFor(layout.bitsPerSample, layout.bytesPerPixel);
}

// One server on its own display for the whole suite.
class LiveServer {
public:
    LiveServer(const std::string& kind, const std::vector<std::string>& extraArgs = {}) {
        displayNumber = freeDisplay(40 + ::getpid() % 40);
        display = ":" + std::to_string(displayNumber);
        port = freePort();
        const std::string geometry = std::to_string(screenWidth) + "x" + std::to_string(screenHeight);
        if (kind == "xvnc") {
            std::vector<std::string> args = {
                display,      "-geometry",     geometry,    "-depth", "24", "-rfbport", std::to_string(port),
                "-localhost", "-AlwaysShared", "-nolisten", "tcp"};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            processes.push_back(startLogged("Xvnc", args));
        } else {
            processes.push_back(startLogged("Xvfb", {display, "-screen", "0", geometry + "x24", "-nolisten", "tcp"}));
            waitUntil([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(displayNumber)); }, 10s);
            // -nonap: an idle x11vnc (a blank screen, a probe of its port
            // that closed at once) otherwise naps between its polls of the
            // screen and, now and then, sends nothing of the scene for
            // seconds after its first picture.
            std::vector<std::string> args = {"-display", display,  "-rfbport", std::to_string(port), "-localhost",
                                             "-shared",  "-forever", "-quiet",  "-nowf",  "-wait",
                                             "5",        "-defer",   "5",       "-nonap"};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            processes.push_back(startLogged("x11vnc", args));
        }
        ready = waitUntil([&] { return portOpen(port); }, 15s);
    }
    ~LiveServer() {
        for (auto it = processes.rbegin(); it != processes.rend(); ++it) (*it)->terminate(2000ms);
        // The servers say much about every connection: only a failed test shows it.
        if (::testing::Test::HasFailure()) {
            std::ifstream in(log());
            std::printf("the server's output:\n%s\n",
                        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
        }
    }

    // A server program whose output goes to the log.
    std::unique_ptr<ViewerProcess> startLogged(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", log().string(), program});
        return std::make_unique<ViewerProcess>("/bin/sh", args);
    }
    std::filesystem::path log() const { return logDir.path() / "server.log"; }

    TempDir logDir;
    bool ready = false;
    int displayNumber = 0;
    std::string display;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<ViewerProcess>> processes;
};

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class LiveServersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir logDir;
        ScopedWorkingDirectory cwd(logDir.path());
        initLogging("gatewaylivetest");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // The small scene: 8 steps of 80 ms, then still; it says "still" on its
    // standard output, kept in a file.
    std::unique_ptr<ViewerProcess> startScene(const LiveServer& server) {
        std::filesystem::remove(sceneOutput());
        return startOnDisplay(server.display, "/bin/sh",
                              {"-c", "exec \"$0\" 8 80 small > \"$1\"", OP_DESKTOP_SCENE_PATH, sceneOutput().string()});
    }
    bool waitForScene() {
        return waitUntil(
            [&] {
                std::ifstream in(sceneOutput());
                std::string word;
                return in >> word && word == "still";
            },
            20s);
    }
    std::filesystem::path sceneOutput() const { return dir.path() / "scene.out"; }

    // A viewer session through the gateway while the scene plays; the
    // server's settled screen and the viewer's last picture.
    void viewScene(LiveServer& server, const std::vector<std::int32_t>& encodings, bool jpeg, int colour,
                   std::vector<std::uint32_t>& serverPixels, std::optional<PngPicture>& shown) {
        auto transport = std::make_unique<ServerTransport>("127.0.0.1", server.port, 5000ms);
        VncOpeningResult opened = runVncServerOpening(*transport, {});
        GatewayOptions options;
        options.encodings = encodings;
        options.keepJpeg = jpeg;
        Gateway gateway(std::move(transport), opened, options);
        ControlServer controller;
        const auto screenshot = dir.path() / "screen.png";
        std::filesystem::remove(screenshot);
        ::setenv("OPVIEW_SCREENSHOT", screenshot.c_str(), 1);
        ViewerProcess viewer(OPVIEW_PATH, {"--signaling", "127.0.0.1:" + std::to_string(controller.port()), "--color",
                                           std::to_string(colour), "--jpegq", "8"});
        ASSERT_TRUE(controller.acceptViewer(10s));
        ASSERT_TRUE(controller.send(IPCConnectMsg(*parseIPv4("127.0.0.1"), gateway.port())));
        ASSERT_TRUE(controller.waitFor(IPCCode::readyForUpdate, 10s));
        {
            auto scene = startScene(server);
            ASSERT_TRUE(waitForScene()) << "the scene did not finish its steps";
            serverPixels = settledScreen(server.display);
            ASSERT_EQ(serverPixels.size(), std::size_t(screenWidth) * screenHeight)
                << "cannot read the server's screen";
            // The last updates on their way: the server has been quiet for a
            // while (a server that polls its screen, as x11vnc does, can
            // take a moment to notice the last steps, more so on its first
            // session).
            std::uint64_t bytes = gateway.statistics().serverBytes;
            for (int quietSteps = 0, step = 0; quietSteps < 6 && step < 60; ++step) {
                std::this_thread::sleep_for(250ms);
                const std::uint64_t now = gateway.statistics().serverBytes;
                quietSteps = now == bytes ? quietSteps + 1 : 0;
                bytes = now;
            }
            ASSERT_TRUE(controller.send(IPCRawMsg(IPCCode::close)));
            EXPECT_EQ(viewer.wait(10s), std::optional<int>(0));
            EXPECT_EQ(grabScreen(server.display, screenWidth, screenHeight), serverPixels)
                << "the scene moved after it settled";
        }
        EXPECT_EQ(gateway.endReason().empty(), false);
        shown = readPng(screenshot);
    }

    void checkEveryEncoding(LiveServer& server, const std::vector<std::string>& names) {
        ASSERT_TRUE(server.ready) << "the server did not start";
        for (const std::string& name : names) {
            const bool jpeg = name == "tight-jpeg";
            bool unused = false;
            std::string error;
            const auto encodings =
                parseEncodingNames((jpeg ? std::string("tight") : name) + ",copyrect", unused, error);
            ASSERT_TRUE(encodings) << error;
            for (int colour : {8, 16, 100}) {
                SCOPED_TRACE(name + " at colour " + std::to_string(colour));
                std::vector<std::uint32_t> serverPixels;
                std::optional<PngPicture> shown;
                ASSERT_NO_FATAL_FAILURE(viewScene(server, *encodings, jpeg, colour, serverPixels, shown));
                ASSERT_TRUE(shown) << "no screenshot";
                ASSERT_EQ(shown->width, screenWidth);
                ASSERT_EQ(shown->height, screenHeight);
                const Difference d = compare(serverPixels, shown->pixels, viewerFormat(colour));
                if (jpeg && colour > 8) {
                    // JPEG's error at quality level 8 (measured: at most 14,
                    // 0.2 on average beyond the colour setting's own loss).
                    EXPECT_LE(d.maxError, jpegLargestError) << d.differing << " pixels differ";
                    EXPECT_LT(d.meanError, jpegMeanError) << d.differing << " pixels differ";
                } else {
                    EXPECT_EQ(d.differing, 0u) << "mean error " << d.meanError << ", largest " << d.maxError;
                }
                std::printf("%s %-10s colour %3d: %zu pixels differ, mean error %.2f, largest %d\n", serverName.c_str(),
                            name.c_str(), colour, d.differing, d.meanError, d.maxError);
            }
        }
    }

    // Tight with JPEG: no sample further than this from the server's (0-255)
    // and on average less, the 16-bit setting's own quantisation included.
    static constexpr int jpegLargestError = 32;
    static constexpr double jpegMeanError = 3.0;
    std::string serverName;
    TempDir dir;
};

TEST_F(LiveServersTest, XvncEveryEncodingAndColourPixelForPixel) {
    serverName = "Xvnc";
    LiveServer server("xvnc", {"-SecurityTypes", "None"});
    checkEveryEncoding(server, {"raw", "rre", "hextile", "tight", "tight-jpeg", "zrle"});
}

TEST_F(LiveServersTest, X11vncEveryEncodingAndColourPixelForPixel) {
    serverName = "x11vnc";
    LiveServer server("x11vnc", {"-nopw"});
    checkEveryEncoding(server, {"raw", "rre", "corre", "hextile", "zlib", "tight", "tight-jpeg", "ultra", "zrle"});
}

// opcontrol --vnc with a script that waits for the session and closes it.
class OpcontrolTest : public LiveServersTest {
protected:
    ProgramResult runOpcontrol(const std::string& server, std::vector<std::string> options,
                               const std::string& script = "wait ready-for-update 15000\nclose\n") {
        const auto scriptFile = dir.path() / "session.txt";
        std::ofstream(scriptFile) << script;
        std::vector<std::string> args = {"--viewer", OPVIEW_PATH, "--script", scriptFile.string(), "--vnc", server};
        args.insert(args.end(), options.begin(), options.end());
        return runProgram(OPCONTROL_PATH, args, dir.path());
    }
    std::string passwordFile(const std::string& name, const std::string& password) {
        const auto file = dir.path() / name;
        std::ofstream(file) << password << "\n";
        return file.string();
    }
    // The obfuscated password file VNC servers read.
    std::string serverPasswordFile(const std::string& password) {
        const auto file = dir.path() / "server.passwd";
        const std::string command = "x11vnc -storepasswd '" + password + "' " + file.string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return file.string();
    }
    static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
};

TEST_F(OpcontrolTest, XvncVncAuthenticationWithTheRightAndAWrongPassword) {
    LiveServer server("xvnc", {"-SecurityTypes", "VncAuth", "-PasswordFile", serverPasswordFile("secret99")});
    ASSERT_TRUE(server.ready);
    const std::string address = "127.0.0.1::" + std::to_string(server.port);
    // A VNC password counts for 8 characters, as the server cuts it.
    const ProgramResult right = runOpcontrol(address, {"--password-file", passwordFile("right", "secret99-and-more")});
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_NE(right.out.find("VNC authentication"), std::string::npos) << right.out;
    const ProgramResult wrong = runOpcontrol(address, {"--password-file", passwordFile("wrong", "secret98")});
    EXPECT_EQ(wrong.exitCode, 8) << wrong.out;
    EXPECT_EQ(firstLine(wrong.err).rfind("opcontrol: " + address + ": authentication failed", 0), 0u) << wrong.err;
    EXPECT_EQ(wrong.out.find("started"), std::string::npos) << "no viewer starts for a refused server";
}

TEST_F(OpcontrolTest, X11vncVncAuthenticationWithTheRightAndAWrongPassword) {
    LiveServer server("x11vnc", {"-rfbauth", serverPasswordFile("secret99")});
    ASSERT_TRUE(server.ready);
    const std::string address = "127.0.0.1::" + std::to_string(server.port);
    const ProgramResult right = runOpcontrol(address, {"--password-file", passwordFile("right", "secret99")});
    EXPECT_EQ(right.exitCode, 0) << right.err;
    const ProgramResult wrong = runOpcontrol(address, {"--password-file", passwordFile("wrong", "Secret99")});
    EXPECT_EQ(wrong.exitCode, 8) << wrong.out;
    EXPECT_NE(wrong.err.find("authentication failed"), std::string::npos) << wrong.err;
}

// A CA and a server certificate for "localhost" made here; Xvnc offers only
// X509Vnc with them.
TEST_F(OpcontrolTest, XvncX509VncIsVerifiedAndRefusedWithAWrongCaOrHostName) {
    const std::string d = dir.path().string();
    const std::string make =
        "cd " + d +
        " && for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=$ca-test-ca "
        "-keyout $ca.key -out $ca.pem; done && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "
        "server.key "
        "-out server.csr && printf 'subjectAltName=DNS:localhost\\n' > san.ext && openssl x509 -req -in server.csr "
        "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem";
    ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);
    LiveServer server("xvnc", {"-SecurityTypes", "X509Vnc", "-X509Cert", d + "/server.pem", "-X509Key",
                               d + "/server.key", "-PasswordFile", serverPasswordFile("secret99")});
    ASSERT_TRUE(server.ready);
    const std::string port = std::to_string(server.port);
    const std::string password = passwordFile("right", "secret99");

    const ProgramResult verified =
        runOpcontrol("localhost::" + port, {"--password-file", password, "--ca", d + "/ca.pem"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_NE(verified.out.find("X509Vnc"), std::string::npos) << verified.out;

    const ProgramResult wrongCa =
        runOpcontrol("localhost::" + port, {"--password-file", password, "--ca", d + "/other.pem"});
    EXPECT_EQ(wrongCa.exitCode, 9) << wrongCa.out;
    EXPECT_NE(wrongCa.err.find("certificate failed verification"), std::string::npos) << wrongCa.err;

    // The certificate names localhost, not the address.
    const ProgramResult wrongHost =
        runOpcontrol("127.0.0.1::" + port, {"--password-file", password, "--ca", d + "/ca.pem"});
    EXPECT_EQ(wrongHost.exitCode, 9) << wrongHost.out;
    EXPECT_NE(wrongHost.err.find("mismatch"), std::string::npos) << wrongHost.err;
}

// Anonymous TLS authenticates no server: refused unless allowed.
TEST_F(OpcontrolTest, XvncAnonymousTlsOnlyWhenAllowed) {
    LiveServer server("xvnc", {"-SecurityTypes", "TLSVnc", "-PasswordFile", serverPasswordFile("secret99")});
    ASSERT_TRUE(server.ready);
    const std::string address = "127.0.0.1::" + std::to_string(server.port);
    const std::string password = passwordFile("right", "secret99");
    const ProgramResult refused = runOpcontrol(address, {"--password-file", password});
    EXPECT_EQ(refused.exitCode, 7) << refused.out;
    EXPECT_NE(refused.err.find("--allow-anonymous-tls"), std::string::npos) << refused.err;
    const ProgramResult allowed = runOpcontrol(address, {"--password-file", password, "--allow-anonymous-tls"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(allowed.out.find("TLSVnc"), std::string::npos) << allowed.out;
}

// A session recorded through the gateway plays in opplay to the picture the
// live viewer ended with, which is the server's screen.
TEST_F(OpcontrolTest, XvncSessionRecordedThroughTheGatewayPlaysToTheSamePicture) {
    LiveServer server("xvnc", {"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready);
    const auto recording = dir.path() / "session.as2";
    const auto live = dir.path() / "live.png", played = dir.path() / "played.png";
    ::setenv("OPVIEW_SCREENSHOT", live.c_str(), 1);
    auto session = std::async(std::launch::async, [&] {
        return runOpcontrol("127.0.0.1::" + std::to_string(server.port),
                            {"--record", recording.string(), "--", "--color", "100"},
                            "wait ready-for-update 15000\nsleep 6000\nclose\n");
    });
    std::this_thread::sleep_for(1500ms);
    auto scene = startScene(server);
    EXPECT_TRUE(waitForScene());
    const ProgramResult result = session.get();
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto serverPixels = grabScreen(server.display, screenWidth, screenHeight);

    ::setenv("OPVIEW_SCREENSHOT", played.c_str(), 1);
    const ProgramResult play = runProgram(OPPLAY_PATH, {"--readfile", recording.string()}, dir.path());
    EXPECT_EQ(play.exitCode, 0) << play.err;
    const auto liveShown = readPng(live), playedShown = readPng(played);
    ASSERT_TRUE(liveShown && playedShown);
    EXPECT_EQ(liveShown->pixels, serverPixels);
    EXPECT_TRUE(playedShown->pixels == liveShown->pixels) << "the played picture is not the live one";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (const char* program : {"Xvnc", "Xvfb", "x11vnc", "openssl"}) {
        if (!have(program)) {
            std::printf("%s is missing: the live server tests are skipped\n", program);
            return 77;
        }
    }
    return RUN_ALL_TESTS();
}
