#include "crash/CrashClient.h"

#include "crash/HandlerProtocol.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace crash {

namespace {

// What the signal handler reads. Plain lock-free atomics: the only shared
// state that is safe to touch from a signal handler.
std::atomic<int> crashSocket{-1};        // the handler's socket, -1 without a handler
std::atomic<pid_t> crashHandlerPid{0};   // the process allowed to trace this one
std::atomic<pid_t> clientProcess{0};     // this process (a forked child is not the client)
std::atomic<pid_t> crashingThread{0};    // the first thread that took a fatal signal

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int handlerSocketDescriptor = 3;  // where the handler finds its socket
constexpr std::size_t alternateStackSize = 64 * 1024;

// Filled by the one thread that reports a crash: static, so that the signal
// handler does not need 1.5 KB of a possibly exhausted stack.
CrashNotice crashNotice;

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Sends the crash to the handler and waits until the handler has read what it
// needs from this process (or the wait's bound passes). Async-signal-safe.
void notifyHandler(pid_t thread, const siginfo_t* info, const void* context) {
    const int socket = crashSocket.load();
    if (socket < 0 || ::getpid() != clientProcess.load()) return;

    // Tracing a process needs its consent when the kernel restricts ptrace
    // to descendants; the handler is this process's child, not its parent.
    if (const pid_t handler = crashHandlerPid.load(); handler > 0) ::prctl(PR_SET_PTRACER, handler, 0, 0, 0);

    crashNotice.type = HandlerMessage::CrashNotice;
    crashNotice.threadId = thread;
    std::memcpy(&crashNotice.signalInfo, info, sizeof crashNotice.signalInfo);
    const auto* interrupted = static_cast<const ucontext_t*>(context);
    std::memcpy(crashNotice.registers, interrupted->uc_mcontext.gregs, sizeof crashNotice.registers);
    crashNotice.hasFloatState = interrupted->uc_mcontext.fpregs != nullptr;
    if (crashNotice.hasFloatState)
        std::memcpy(crashNotice.floatState, interrupted->uc_mcontext.fpregs, sizeof crashNotice.floatState);

    int reply[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) return;

    iovec data{&crashNotice, sizeof crashNotice};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &reply[1], sizeof(int));

    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    ::close(reply[1]);

    if (sent == static_cast<ssize_t>(sizeof crashNotice)) {
        const long deadline = monotonicMilliseconds() + CrashClient::crashDoneWait.count();
        for (;;) {
            const long left = deadline - monotonicMilliseconds();
            if (left <= 0) break;
            pollfd done{reply[0], POLLIN, 0};
            const int ready = ::poll(&done, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) {
                char ack[16];
                (void)::recv(reply[0], ack, sizeof ack, 0);
            }
            break;  // answered, hung up, or failed
        }
    }
    ::close(reply[0]);
}

// Makes the signal's default action kill the process once the signal handler
// returns. A fault that the kernel raised for an instruction recurs when
// that instruction runs again; every other signal is sent again.
void dieWithSignal(int signal, const siginfo_t* info, pid_t thread) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    const bool recurs =
        info->si_code > 0 && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
    if (!recurs) ::syscall(SYS_tgkill, ::getpid(), thread, signal);  // pending until the handler returns
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = currentThreadId();
    pid_t first = 0;
    if (crashingThread.compare_exchange_strong(first, self)) {
        notifyHandler(self, info, context);
    } else if (first != self) {
        // Another thread is reporting its crash and will end the process.
        for (;;) ::pause();
    }
    // A second fatal signal in the reporting thread itself ends up here too.
    dieWithSignal(signal, info, self);
    errno = savedErrno;
}

void installSignalHandlers() {
    // Give this thread a stack for the signal handler, so that a stack
    // overflow can still be reported; other threads bring their own or run
    // the handler on their stack.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        void* memory = ::mmap(nullptr, alternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            stack_t alternate{};
            alternate.ss_sp = memory;
            alternate.ss_size = alternateStackSize;
            ::sigaltstack(&alternate, nullptr);  // the stack stays for the life of the thread
        }
    }
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);  // nothing interrupts the report
    for (const int signal : fatalSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

CrashClient& CrashClient::instance() {
    static CrashClient client;
    return client;
}

CrashClient::~CrashClient() { stop(); }

bool CrashClient::startHandler(const HandlerStartOptions& startOptions) {
    if (monitorThread.joinable() || stopEvent >= 0) return false;
    options = startOptions;
    // The handler may be started again later, after the working directory
    // changed: keep the paths as they resolve now.
    std::error_code error;
    options.handler = std::filesystem::absolute(options.handler, error);
    options.database = std::filesystem::absolute(options.database, error);
    options.metricsDir = std::filesystem::absolute(options.metricsDir, error);
    if (error) return false;

    HandlerConfiguration configuration{options.uploadUrl, options.annotations};
    configurationPacket = encodeConfiguration(configuration);
    if (configurationPacket.size() > maxPacketSize) return false;

    stopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (stopEvent < 0) return false;
    if (!spawnHandler()) {
        ::close(stopEvent);
        stopEvent = -1;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(stateLock);
        handlerPossible = true;
    }
    clientProcess.store(::getpid());
    installSignalHandlers();
    monitorThread = std::thread([this] { monitor(); });
    return options.asynchronousStart || waitForHandlerStart(handlerStartWait);
}

bool CrashClient::spawnHandler() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;

    std::vector<std::string> args = {
        options.handler.string(),
        databaseOption + options.database.string(),
        metricsOption + options.metricsDir.string(),
        clientSocketOption + std::to_string(handlerSocketDescriptor),
    };
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The handler gets its socket end at a fixed descriptor (dup2 clears
    // close-on-exec), no standard input, default signal handling, and a
    // session of its own so that signals meant for the viewer's terminal or
    // process group do not end it in the middle of an upload.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], handlerSocketDescriptor);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attributes);
    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        return false;
    }
    // The configuration waits in the socket until the handler reads it.
    if (::send(pair[0], configurationPacket.data(), configurationPacket.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(configurationPacket.size())) {
        ::close(pair[0]);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
    socket = pair[0];
    process = pid;
    crashHandlerPid.store(pid);
    crashSocket.store(socket);
    return true;
}

bool CrashClient::waitForHandlerStart(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(stateLock);
    stateChanged.wait_for(lock, bound, [this] { return handlerRunning || !handlerPossible; });
    return handlerRunning;
}

pid_t CrashClient::handlerPid() const { return crashHandlerPid.load(); }

bool CrashClient::waitForStopOrTimeout(std::chrono::milliseconds timeout) {
    const long deadline = monotonicMilliseconds() + timeout.count();
    for (;;) {
        const long left = deadline - monotonicMilliseconds();
        if (left <= 0) return false;
        pollfd stop{stopEvent, POLLIN, 0};
        const int ready = ::poll(&stop, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void CrashClient::monitor() {
    for (;;) {
        pollfd fds[2] = {{stopEvent, POLLIN, 0}, {socket, POLLIN, 0}};
        const int count = socket >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;  // stop()
        if (count < 2 || fds[1].revents == 0) continue;

        std::uint32_t message = 0;
        const ssize_t received = ::recv(socket, &message, sizeof message, MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (received == static_cast<ssize_t>(sizeof message) &&
            message == static_cast<std::uint32_t>(HandlerMessage::Ready)) {
            std::lock_guard<std::mutex> lock(stateLock);
            handlerRunning = true;
            stateChanged.notify_all();
            continue;
        }
        if (received > 0) continue;  // nothing else is expected; ignore it
        onHandlerGone();
    }
}

void CrashClient::onHandlerGone() {
    crashSocket.store(-1);
    crashHandlerPid.store(0);
    // A signal handler that already read the descriptor may still be using
    // it; the process is dying then, so the descriptor is left open.
    if (crashingThread.load() == 0) ::close(socket);
    socket = -1;
    // It closed its socket, so it is exiting: reap it (a stop() meanwhile
    // leaves it to the system).
    while (::waitpid(process, nullptr, WNOHANG) == 0)
        if (waitForStopOrTimeout(std::chrono::milliseconds(20))) return;
    process = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        handlerRunning = false;
        handlerPossible = options.restartable && restarts < maxRestarts;
        stateChanged.notify_all();
    }
    // A stop() during a wait leaves the event set for monitor() to see.
    while (options.restartable && restarts < maxRestarts) {
        if (waitForStopOrTimeout(restartDelay)) return;
        ++restarts;
        if (spawnHandler()) return;
    }
    std::lock_guard<std::mutex> lock(stateLock);
    handlerPossible = false;
    stateChanged.notify_all();
}

void CrashClient::stop() {
    if (stopEvent < 0) return;
    const std::uint64_t one = 1;
    (void)::write(stopEvent, &one, sizeof one);
    if (monitorThread.joinable()) monitorThread.join();
    crashSocket.store(-1);
    crashHandlerPid.store(0);
    if (socket >= 0 && crashingThread.load() == 0) ::close(socket);  // the handler sees the end and exits
    socket = -1;
    ::close(stopEvent);
    stopEvent = -1;
    std::lock_guard<std::mutex> lock(stateLock);
    handlerRunning = false;
    handlerPossible = false;
    stateChanged.notify_all();
}

}  // namespace crash
