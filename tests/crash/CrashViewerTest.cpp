// opview's crash reporting: started at start-up, harmless when the handler is
// missing, and a viewer killed by SIGSEGV leaves a minidump that is uploaded.
#include "CrashTestSupport.h"
#include "crash/CrashDatabase.h"
#include "crash/CrashReporter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The controlling application's end of the control channel: accepts the
// viewer's connection and says nothing, so the viewer waits.
class SilentControlEndpoint {
public:
    SilentControlEndpoint() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        listeningPort = ntohs(address.sin_port);
    }
    ~SilentControlEndpoint() {
        if (connection >= 0) ::close(connection);
        ::close(listener);
    }
    int port() const { return listeningPort; }
    bool accept() {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) return false;
        connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }

private:
    int listener;
    int connection = -1;
    int listeningPort = 0;
};

const std::map<std::string, std::string> offscreen = {{"QT_QPA_PLATFORM", "offscreen"}};

}  // namespace

TEST(ViewerCrashReporting, ViewerStartsAndEndsNormallyWithoutTheHandler) {
    TempDir dir;  // no handler under this working directory
    ChildProcess viewer(OPVIEW_PATH, {"--signaling", "127.0.0.1:" + std::to_string(unusedPort())}, dir.path(),
                        offscreen);
    const auto status = viewer.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << viewer.errorOutput();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << viewer.errorOutput();
    // The start-up tried: it opened the database before looking for the handler.
    EXPECT_TRUE(fs::is_directory(dir.path() / crash::databaseFolder / "pending"));
}

TEST(ViewerCrashReporting, ViewerKilledWithSigsegvLeavesAMinidumpThatIsUploaded) {
    TempDir dir;
    installHandler(dir.path());
    UploadServer service(dir.path() / "service");
    SilentControlEndpoint control;
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    auto environment = offscreen;
    environment[crash::uploadHostSetting] = "127.0.0.1:" + std::to_string(service.port());
    environment[crash::tokenSetting] = token;
    environment["OPVIEW_CRASH_CA_FILE"] = service.certificate().string();

    ChildProcess viewer(OPVIEW_PATH, {"--signaling", "127.0.0.1:" + std::to_string(control.port()), "--company", "-5"},
                        dir.path(), environment);
    // The viewer connects its control channel after the crash reporter started.
    ASSERT_TRUE(control.accept()) << viewer.errorOutput();
    ASSERT_EQ(::kill(viewer.pid(), SIGSEGV), 0);
    const auto status = viewer.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << viewer.errorOutput();
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

    auto database = crash::CrashDatabase::open(dir.path() / crash::databaseFolder);
    ASSERT_TRUE(database);
    ASSERT_TRUE(waitUntil([&] { return database->completedReports().size() == 1; })) << viewer.errorOutput();
    const auto report = database->completedReports()[0];

    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].fields, (std::map<std::string, std::string>{
                                     {"token", token},
                                     {"format", "minidump"},
                                     {"companyCode", "-5"},
                                     {"version", EXPECTED_FILE_VERSION},
                                     {"productName", "Viewer"},
                                 }));
    EXPECT_EQ(uploads[0].files.at("upload_file_minidump"), readFile(report.dumpFile));

    // LLDB reads the viewer's dump: the signal, and the viewer's own code
    // named in the threads' backtraces (found through the build id).
    const std::string lldb = lldbOnMinidump(report.dumpFile, {"thread backtrace all"});
    EXPECT_NE(lldb.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("opview`runViewer"), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("runControlSession"), std::string::npos) << lldb;
}
