/*
 * Runs the handler's side of a crash: it parses the command line, takes the configuration from the
 * client's socket, then turns each valid crash notice into a stored minidump. runHandler owns that
 * sequence on the main thread, and handleCrash does the work for one notice. A ReportUploadWorker
 * sends pending reports on a second thread, and handleCrash only wakes it after a report is
 * stored. The two threads meet in the worker's two flags, which are guarded by its mutex. Once the
 * client has gone, finish lets a requested scan run before the thread is joined.
 */
#include "crash/handler/CrashHandler.h"

#include "crash/handler/MinidumpWriter.h"
#include "crash/handler/ProcessSnapshot.h"
#include "crash/handler/ReportUploader.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace crash {

namespace {

void report(const std::string& message) { std::cerr << "crash handler: " << message << std::endl; }

// An exclusive hold on one report while it is uploaded, so that two handlers
// (of two viewers) never send the same report twice.
class ReportHold {
public:
    explicit ReportHold(const std::filesystem::path& dump) : fd(::open(dump.c_str(), O_RDONLY | O_CLOEXEC)) {
        // LOCK_NB makes a report held elsewhere fail at once instead of blocking the upload
        // thread. The lock belongs to the open file, so closing the descriptor releases it, and a
        // handler that dies leaves no stale lock behind.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~ReportHold() {
        if (fd >= 0) ::close(fd);
    }
    ReportHold(const ReportHold&) = delete;
    ReportHold& operator=(const ReportHold&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd;
};

bool startsWith(const std::string& text, const char* prefix, std::string& rest) {
    const std::size_t length = std::strlen(prefix);
    if (text.compare(0, length, prefix) != 0) return false;
    rest = text.substr(length);
    return true;
}

// One message from the client, with the descriptor it may carry.
struct Received {
    ssize_t size = 0;  // -1 on failure, 0 when the client has gone
    int descriptor = -1;
    bool truncated = false;  // larger than the buffer: not one of ours
};

Received receive(int socket, void* buffer, std::size_t capacity) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec data{buffer, capacity};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    Received received;
    do {
        // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec as it arrives, leaving no
        // moment in which another thread could start a program that inherits it. The caller owns
        // the descriptor and must close it.
        received.size = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received.size < 0 && errno == EINTR);
    received.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); received.size >= 0 && c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&received.descriptor, CMSG_DATA(c), sizeof(int));
    return received;
}

void handleCrash(pid_t client, const CrashNotice& notice, int replySocket, CrashDatabase& database,
                 const HandlerConfiguration& configuration, ReportUploadWorker& uploads) {
    const auto begin = std::chrono::steady_clock::now();
    std::string error;
    // The capture comes first because it needs the client still there. The reply follows at once,
    // before the minidump is built and stored, so the client waits no longer than the reading
    // takes. It is sent for a failed capture too.
    auto snapshot = captureProcess(client, notice, error);
    // The client may die now: everything needed has been read.
    const auto done = static_cast<std::uint32_t>(HandlerMessage::CrashDone);
    (void)::send(replySocket, &done, sizeof done, MSG_NOSIGNAL);
    if (!snapshot) {
        report("no minidump of process " + std::to_string(client) + ": " + error);
        return;
    }
    // This must happen before writeMinidump copies the snapshot's memory into the file. The token
    // is also left out of the stored annotations by storedAnnotations.
    if (const auto token = configuration.annotations.find(tokenAnnotation); token != configuration.annotations.end())
        eraseSecret(*snapshot, token->second);
    const std::vector<std::uint8_t> minidump = writeMinidump(*snapshot);
    const auto stored = database.storeReport(minidump, storedAnnotations(configuration.annotations));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    if (!stored) {
        report("cannot store the minidump of process " + std::to_string(client) + " in " +
               database.folder().string());
        return;
    }
    report("signal " + std::to_string(snapshot->signal) + " in process " + std::to_string(client) +
           ": minidump " + stored->dumpFile.string() + " (" + std::to_string(minidump.size()) + " bytes, " +
           std::to_string(snapshot->threads.size()) + " threads, " + std::to_string(elapsed) + " ms)");
    uploads.wake();
}

}  // namespace

// Options may come in any order, and a repeated one overrides the earlier value. The defaults of
// HandlerArguments mark what was not given: an empty database path and a socket of -1.
std::optional<HandlerArguments> parseHandlerArguments(int argc, const char* const* argv, std::string& error) {
    HandlerArguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (startsWith(arg, databaseOption, value)) {
            arguments.database = value;
        } else if (startsWith(arg, metricsOption, value)) {
            arguments.metricsDir = value;
        } else if (startsWith(arg, clientSocketOption, value)) {
            char* end = nullptr;
            const long fd = std::strtol(value.c_str(), &end, 10);
            // An empty value needs its own test, as strtol would return 0 for it with end at the
            // terminator. "12x" fails because end stops at the x, and a number too big for long
            // comes back as its limit, outside the range.
            if (value.empty() || *end != '\0' || fd < 0 || fd > 65535) {
                error = "bad client socket: " + value;
                return std::nullopt;
            }
            arguments.clientSocket = static_cast<int>(fd);
        } else if (arg == noRateLimitOption) {
            arguments.rateLimited = false;
        } else {
            error = "unknown option: " + arg;
            return std::nullopt;
        }
    }
    // An option given with nothing after the equals sign, such as a bare "--database=", counts as
    // missing here.
    if (arguments.database.empty() || arguments.clientSocket < 0) {
        error = std::string("usage: ") + (argc > 0 ? argv[0] : "handler") + " " + databaseOption + "DIR " +
                clientSocketOption + "FD [" + metricsOption + "DIR] [" + noRateLimitOption + "]";
        return std::nullopt;
    }
    return arguments;
}

std::map<std::string, std::string> storedAnnotations(const std::map<std::string, std::string>& annotations) {
    auto stored = annotations;
    stored.erase(tokenAnnotation);
    return stored;
}

// The thread may enter run before this constructor returns, so it has to be the last member
// declared: members are initialised in declaration order, and run uses the mutex, the flags and
// the configuration.
ReportUploadWorker::ReportUploadWorker(CrashDatabase db, HandlerConfiguration config, bool limited)
    : database(std::move(db)), configuration(std::move(config)), rateLimited(limited), thread([this] { run(); }) {}

ReportUploadWorker::~ReportUploadWorker() { finish(); }

void ReportUploadWorker::wake() {
    std::lock_guard<std::mutex> guard(lock);
    scanRequested = true;
    changed.notify_all();
}

void ReportUploadWorker::finish() {
    {
        std::lock_guard<std::mutex> guard(lock);
        finishing = true;
        changed.notify_all();
    }
    // The join waits for an upload in progress. The joinable test allows a second call, which
    // happens when runHandler calls finish and the destructor does so again.
    if (thread.joinable()) thread.join();
}

void ReportUploadWorker::run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return scanRequested || finishing; });
        // scanRequested is looked at before finishing, so a report announced just before the end
        // still gets its pass.
        if (!scanRequested) return;  // finishing, nothing left to look at
        // The flag is cleared before the scan, so a wake during the scan sets it again and causes
        // another pass. The mutex is released meanwhile, otherwise wake would block the main
        // thread for the length of an upload.
        scanRequested = false;
        guard.unlock();
        uploadPending();
        guard.lock();
    }
}

void ReportUploadWorker::uploadPending() {
    if (configuration.uploadUrl.empty() || !database.uploadsEnabled()) return;  // reports stay local
    const char* authorities = std::getenv(certificateAuthoritiesSetting);
    for (CrashDatabase::Report& pending : database.pendingReports()) {
        // insert reports false for an id already in the set, which keeps later scans from trying
        // the same report again. Only the worker thread touches this set, so it needs no lock.
        if (!attempted.insert(pending.id).second) continue;
        const std::time_t now = std::time(nullptr);
        if (rateLimited) {
            const auto last = database.lastUploadAttempt();
            // With a last attempt at 10000, a time of 13599 is still too early and 13600 is
            // allowed. A last attempt that lies in the future, as after the clock was set back,
            // does not hold uploads up.
            if (last && now >= *last && now - *last < rateLimitSeconds) continue;
        }
        ReportHold hold(pending.dumpFile);
        // The path is checked after the lock is taken because another process may have moved or
        // removed the file between the open and the lock; the descriptor would still be valid
        // then.
        if (!hold.held() || !std::filesystem::exists(pending.dumpFile)) continue;  // another handler has it

        // The attempt is recorded before the upload starts, so one that fails or is cut short
        // counts towards the rate limit too.
        database.recordUploadAttempt(pending);
        database.setLastUploadAttempt(now);
        UploadRequest request;
        request.url = configuration.uploadUrl;
        request.fields = pending.annotations;
        // Stored annotations lack the token, so it is put back from the running configuration for
        // the request only.
        if (const auto token = configuration.annotations.find(tokenAnnotation);
            token != configuration.annotations.end())
            request.fields[tokenAnnotation] = token->second;
        request.minidump = pending.dumpFile;
        request.certificateAuthorities = authorities ? authorities : "";
        const UploadResult result = uploadReport(request);
        if (!result.ok) {
            report("report " + pending.id + " not uploaded (" + result.error + "); it stays pending");
            continue;
        }
        if (!database.markCompleted(pending, result.serverReportId)) {
            report("report " + pending.id + " uploaded but cannot be marked completed");
            continue;
        }
        report("report " + pending.id + " uploaded" +
               (result.serverReportId.empty() ? "" : " as " + result.serverReportId));
    }
}

int runHandler(const HandlerArguments& arguments) {
    std::signal(SIGPIPE, SIG_IGN);
    const int client = arguments.clientSocket;
    std::string refusal;
    auto database = CrashDatabase::open(arguments.database, &refusal);
    if (!database) {
        report("cannot open the crash database " + arguments.database.string() + ": " + refusal);
        return 1;
    }
    if (!arguments.metricsDir.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(arguments.metricsDir, ignored);
    }
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    // The kernel supplies the peer's process id, so the process to capture does not depend on
    // anything a message says.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.pid <= 0) {
        report("descriptor " + std::to_string(client) + " is not a client socket");
        return 1;
    }

    std::vector<std::uint8_t> packet(maxPacketSize);
    const Received first = receive(client, packet.data(), packet.size());
    if (first.descriptor >= 0) ::close(first.descriptor);
    // A failed, empty or oversized packet becomes an empty one, which decodeConfiguration rejects,
    // so a single check below covers all these cases.
    packet.resize(first.size > 0 && !first.truncated ? static_cast<std::size_t>(first.size) : 0);
    const auto configuration = decodeConfiguration(packet);
    if (!configuration) {
        if (first.size != 0) report("the client's configuration is malformed");
        return first.size == 0 ? 0 : 1;  // a client that went away at once is no error
    }
    const auto ready = static_cast<std::uint32_t>(HandlerMessage::Ready);
    (void)::send(client, &ready, sizeof ready, MSG_NOSIGNAL);

    ReportUploadWorker uploads(*database, *configuration, arguments.rateLimited);
    for (;;) {
        CrashNotice notice;
        const Received message = receive(client, &notice, sizeof notice);
        if (message.size <= 0) {
            if (message.descriptor >= 0) ::close(message.descriptor);
            break;  // the client is gone
        }
        // A packet larger than the notice also yields exactly sizeof notice bytes, and only the
        // truncated flag tells it apart. A message that fails these tests is dropped and the loop
        // goes on.
        if (message.size == static_cast<ssize_t>(sizeof notice) && !message.truncated &&
            notice.type == HandlerMessage::CrashNotice && message.descriptor >= 0)
            handleCrash(peer.pid, notice, message.descriptor, *database, *configuration, uploads);
        if (message.descriptor >= 0) ::close(message.descriptor);
    }
    uploads.finish();
    return 0;
}

}  // namespace crash
