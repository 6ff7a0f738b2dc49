/*
 * Runs and watches the processes that the crash tests need. ChildProcess starts a program with
 * pipes on its input and output and its errors in a file; runAndCapture builds on it for tools
 * that run to their end, such as openssl and LLDB. UploadServer first makes a certificate, then
 * starts a Python script that prints its port and leaves each upload as a folder, which uploads()
 * reads back. Waits poll against a time bound, so a process that hangs fails a test instead of
 * blocking it.
 */
#include "CrashTestSupport.h"

#include "crash/CrashReporter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

// The condition is tried at least once, and once more after the last sleep. Time spent inside the
// condition can stretch the bound.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A file that cannot be opened gives an empty string; waitForProcessEnd relies on this.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const fs::path& workingDirectory, const std::map<std::string, std::string>& environment)
    : errorFile(workingDirectory / (".stderr." + std::to_string(::getpid()) + "." + fs::path(program).filename().string())) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see its end. The dup2 copies below lose the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argStorage = {program};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<std::string> envStorage;
    // Crash settings from the tester's own environment are dropped; 13 is the length of the
    // prefix.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OPVIEW_CRASH_", 13) != 0) envStorage.emplace_back(*e);
    for (const auto& [name, value] : environment) envStorage.push_back(name + "=" + value);
    // Pointers are taken only once both storages are complete, since a growing vector moves its
    // strings.
    std::vector<char*> argv, envp;
    for (auto& a : argStorage) argv.push_back(a.data());
    for (auto& e : envStorage) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The actions run in the order added: the error file is opened before the change of directory,
    // so a relative workingDirectory is not applied twice.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    const int error = ::posix_spawn(&process, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
    if (error != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
    // Once wait has reaped the child, its id may belong to another process and must not be
    // signalled.
    if (!reaped) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    ::close(input);
    ::close(output);
}

bool ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Text after the first newline stays in buffered: "a\nb\n" read at once gives "a" now and "b" on
// the next call, without touching the pipe. Timeout, end of output and a read error all give
// nullopt.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (const auto end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{output, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(output, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
    int status = 0;
    // WNOHANG turns waitpid into a poll with a bound. A second call after success finds no child
    // and runs into that bound.
    const bool ended = waitUntil([&] { return ::waitpid(process, &status, WNOHANG) == process; }, bound);
    if (!ended) return std::nullopt;
    reaped = true;
    return status;
}

std::string runAndCapture(const std::string& program, const std::vector<std::string>& args) {
    const fs::path folder = fs::temp_directory_path();
    ChildProcess child(program, args, folder, {});
    // Output is drained before the wait, or a child that fills the pipe would block.
    std::string out;
    while (auto line = child.readLine()) out += *line + "\n";
    child.wait();
    const std::string err = child.errorOutput();
    std::error_code ignored;
    fs::remove(folder / (".stderr." + std::to_string(::getpid()) + "." + fs::path(program).filename().string()), ignored);
    return out + err;
}

void installHandler(const fs::path& workingDirectory) {
    const fs::path target = workingDirectory / crash::handlerProgram;
    fs::create_directories(target.parent_path());
    fs::create_symlink(CRASH_HANDLER_PATH, target);
}

std::map<std::string, std::string> parseFields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    // Splits at the first '=': "a=b=c" gives a the value "b=c". Words without one are skipped, and
    // a repeated name keeps its last value.
    while (words >> word)
        if (const auto equals = word.find('='); equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
    return fields;
}

bool waitForProcessEnd(pid_t pid) {
    // It is not our child: it is gone when its /proc entry is, or a zombie.
    return waitUntil([pid] {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the last one counts: in "42 (a b) Z" it is at index 7 and the state at 9.
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    });
}

int unusedPort() {
    // Port 0 from the zeroed address makes the kernel choose a free port; this socket never
    // listens on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

UploadServer::UploadServer(const fs::path& folder) : uploadFolder(folder / "uploads"), certificateFile(folder / "service.pem") {
    fs::create_directories(uploadFolder);
    const fs::path key = folder / "service.key";
    // -nodes leaves the key without a passphrase, so the server can load it unattended; TLS
    // clients compare the subjectAltName with the address they connect to.
    const std::string made = runAndCapture(OPENSSL_PATH, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                                                          "-subj", "/CN=127.0.0.1", "-addext",
                                                          "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
                                                          "-out", certificateFile.string()});
    // runAndCapture drops the exit status, so the file itself is the proof of success.
    if (!fs::exists(certificateFile)) throw std::runtime_error("openssl made no certificate: " + made);
    server.emplace(PYTHON_PATH, std::vector<std::string>{UPLOAD_SERVER_SCRIPT, certificateFile.string(), key.string(), uploadFolder.string()},
                   folder, std::map<std::string, std::string>{});
    const auto line = server->readLine();
    if (!line) throw std::runtime_error("the upload server did not start: " + server->errorOutput());
    listeningPort = std::stoi(*line);
}

std::vector<UploadServer::Upload> UploadServer::uploads() const {
    std::vector<Upload> all;
    for (int n = 1; fs::exists(uploadFolder / ("upload-" + std::to_string(n))); ++n) {
        const fs::path dir = uploadFolder / ("upload-" + std::to_string(n));
        Upload upload;
        // A file fields/companyCode that contains -5 becomes the entry companyCode with the value
        // "-5" in upload.fields.
        for (const auto& [kind, target] : {std::pair{"fields", &upload.fields}, std::pair{"files", &upload.files},
                                           std::pair{"filenames", &upload.filenames}})
            for (const auto& entry : fs::directory_iterator(dir / kind))
                (*target)[entry.path().filename().string()] = readFile(entry.path());
        all.push_back(std::move(upload));
    }
    return all;
}

std::string lldbOnMinidump(const fs::path& minidump, const std::vector<std::string>& commands) {
    // --batch ends LLDB after the commands, and --no-lldbinit keeps the user's own settings out of
    // the output.
    std::vector<std::string> args = {"--batch", "--no-lldbinit", "--core", minidump.string()};
    for (const auto& command : commands) {
        args.push_back("--one-line");
        args.push_back(command);
    }
    return runAndCapture(LLDB_PATH, args);
}

std::vector<fs::path> reportDumps(const fs::path& workingDirectory, const std::string& state) {
    std::vector<fs::path> dumps;
    std::error_code error;
    // With an error code passed in, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(workingDirectory / crash::databaseFolder / state, error))
        if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    return dumps;
}
