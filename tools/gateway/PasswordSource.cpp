/*
 * Gets the server's password as one line, either from a file or from the controlling terminal with
 * echo off. Both ways share one line reader and report a source that cannot be opened as an
 * authentication failure.
 */
#include "tools/gateway/PasswordSource.h"

#include "tools/gateway/GatewayError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads up to the first line end, one byte at a time (nothing read past it).
std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // The end of the input counts as a line end, so a file without a final newline works too.
        if (got <= 0 || c == '\n') break;
        if (line.size() > 4096) break;  // no password is that long
        line.push_back(c);
    }
    // A file with Windows line ends holds "abc\r\n"; the newline ended the loop and the \r goes
    // here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string readPasswordFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw GatewayError(GatewayFailure::authentication,
                           "cannot read the password file " + path + ": " + std::strerror(errno));
    std::string password = readLine(fd);
    ::close(fd);
    if (password.empty()) throw GatewayError(GatewayFailure::authentication, "the password file " + path + " is empty");
    return password;
}

std::string promptPassword(const std::string& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw GatewayError(GatewayFailure::authentication,
                           "the server wants a password: give --password-file FILE (there is no terminal to ask on)");
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        // Only the echo is turned off; line editing such as backspace stays as the terminal had
        // it. TCSAFLUSH also discards what was typed before the prompt.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] const ssize_t shown = ::write(tty, prompt.data(), prompt.size());
    std::string password = readLine(tty);
    if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the cursor is moved to the next line here.
    [[maybe_unused]] const ssize_t newline = ::write(tty, "\n", 1);
    ::close(tty);
    return password;
}
