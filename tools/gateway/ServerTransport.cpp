/*
 * Carries the bytes to and from the VNC server over TCP, and over TLS once startTls() has run on
 * the same socket. The opening uses readExact() and writeAll(), which turn failures into
 * GatewayError; forwarding uses readSome() and send(), which report them by return value. All four
 * end in the same two primitives, and these choose between plain socket and TLS by whether ssl is
 * set.
 */
#include "tools/gateway/ServerTransport.h"

#include "tools/gateway/GatewayError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects one address with a bounded wait; -1 on failure, errno set.
int connectWithin(const addrinfo& a, std::chrono::milliseconds timeout) {
    // Non-blocking only while connecting, so that the wait can be bounded. The flag is cleared
    // before returning because the plain read and write paths expect a blocking socket.
    const int s = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
    if (s < 0) return -1;
    if (::connect(s, a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            const int error = errno;
            ::close(s);
            errno = error;
            return -1;
        }
        pollfd p{s, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // Poll reports the socket writable for a failed connect as well, so SO_ERROR decides. No
        // event within the timeout becomes ETIMEDOUT, which gives the caller an errno to report in
        // each case.
        int error = ready == 0 ? ETIMEDOUT : 0;
        socklen_t length = sizeof error;
        if (ready > 0) ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        if (ready < 0) error = errno;
        if (error != 0) {
            ::close(s);
            errno = error;
            return -1;
        }
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    return s;
}

std::string opensslErrors() {
    // Empties the thread's OpenSSL error queue and joins the entries with "; ", so no old entry
    // turns up in a later message.
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "unknown TLS error" : text;
}

bool isIpAddress(const std::string& host) {
    in6_addr any;
    return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

}  // namespace

ServerTransport::ServerTransport(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
        throw GatewayError(GatewayFailure::unreachable, "cannot resolve " + host + ": " + ::gai_strerror(resolved));
    int error = 0;
    // Takes the first address that connects. The timeout applies to each address, so a name with
    // three dead ones can take three times as long; the error reported is that of the last
    // attempt.
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = connectWithin(*a, timeout);
        if (fd < 0) error = errno;
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        throw GatewayError(GatewayFailure::unreachable,
                           "cannot connect to " + host + " port " + std::to_string(port) + ": " + std::strerror(error));
}

ServerTransport::ServerTransport(int connectedSocket) : fd(connectedSocket) {}

ServerTransport::~ServerTransport() {
    // The session goes before its context and the socket last. SSL_set_fd leaves the descriptor's
    // ownership here, so it is closed exactly once.
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
}

void ServerTransport::waitReadable() {
    // Decrypted bytes may be waiting while the socket itself has nothing new; polling then could
    // time out although data is there.
    if (hasBuffered()) return;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(openingTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw GatewayError(GatewayFailure::notRfb, "the server sent nothing for 15 s during the opening");
    if (ready < 0)
        throw GatewayError(GatewayFailure::notRfb, std::string("waiting for the server: ") + std::strerror(errno));
}

// Reads no byte beyond n, which matters before startTls(): anything taken too early would be
// missing from the handshake. The time limit applies to each wait, not to the whole read.
void ServerTransport::readExact(void* bytes, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(bytes);
    for (std::size_t got = 0; got < n;) {
        waitReadable();
        const long r = readSome(out + got, n - got);
        if (r == retry) continue;
        if (r <= 0) throw GatewayError(GatewayFailure::notRfb, "the server closed the connection during the opening");
        got += static_cast<std::size_t>(r);
    }
}

void ServerTransport::writeAll(const void* bytes, std::size_t n) {
    if (!send(bytes, n))
        throw GatewayError(GatewayFailure::notRfb, "the server closed the connection during the opening");
}

long ServerTransport::readSome(void* bytes, std::size_t n) {
    if (ssl) {
        // SSL_get_error also looks at the thread's error queue, so an old entry could make a good
        // result look like a failure.
        ERR_clear_error();
        // SSL_read takes an int, so a larger size is cut to 2^30; the caller gets fewer bytes and
        // asks again.
        const int r = SSL_read(ssl, bytes, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        if (r > 0) return r;
        switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        // With automatic retry off, a record without application data ends up here. The caller
        // goes back to poll instead of taking it for an end or an error.
        case SSL_ERROR_WANT_READ:
            return retry;
        default:
            return -1;
        }
    }
    for (;;) {
        const ssize_t r = ::recv(fd, bytes, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Loops until all n bytes are taken, as a single write may accept only part. On false, some of
// them may have gone already, so the call cannot simply be repeated.
bool ServerTransport::send(const void* bytes, std::size_t n) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t done = 0; done < n;) {
        long sent;
        if (ssl) {
            ERR_clear_error();
            sent = SSL_write(ssl, in + done, static_cast<int>(std::min<std::size_t>(n - done, 1 << 30)));
        } else {
            sent = ::send(fd, in + done, n - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
        }
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool ServerTransport::hasBuffered() const {
    return ssl && SSL_pending(ssl) > 0;
}

// Leaves the descriptor open: another thread may still be using it, and its number must not be
// reused until the destructor closes it.
void ServerTransport::shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// To be called once, between two messages of the opening. If it throws, context and ssl stay set
// and the destructor frees them.
void ServerTransport::startTls(const TlsSettings& settings) {
    context = SSL_CTX_new(TLS_client_method());
    if (!context) throw GatewayError(GatewayFailure::tls, "cannot set up TLS: " + opensslErrors());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A record without data (a session ticket, a key update) must not keep
    // the forwarding waiting inside SSL_read: it comes back to poll instead.
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    if (settings.verifyServer) {
        // With SSL_VERIFY_PEER a client breaks off the handshake when the certificate does not
        // check out, so no session starts with it.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const int loaded = settings.caFile ? SSL_CTX_load_verify_locations(context, settings.caFile->c_str(), nullptr)
                                           : SSL_CTX_set_default_verify_paths(context);
        if (loaded != 1)
            throw GatewayError(GatewayFailure::tls, "cannot load the trusted certificates" +
                                                        (settings.caFile ? " of " + *settings.caFile : std::string()) +
                                                        ": " + opensslErrors());
    } else {
        // Anonymous Diffie-Hellman: no certificate, no server authentication
        // (only TLS 1.2 has such cipher suites).
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        // OpenSSL leaves anonymous suites out at security level 1 and above, hence level 0; !eNULL
        // still rules out suites without encryption.
        if (SSL_CTX_set_cipher_list(context, "aNULL:!eNULL:@SECLEVEL=0") != 1)
            throw GatewayError(GatewayFailure::tls, "no anonymous TLS cipher suites: " + opensslErrors());
    }
    ssl = SSL_new(context);
    if (!ssl || SSL_set_fd(ssl, fd) != 1)
        throw GatewayError(GatewayFailure::tls, "cannot set up TLS: " + opensslErrors());
    if (settings.verifyServer) {
        // A certificate lists addresses and names in separate entries, so each kind needs its own
        // check. Server name indication is defined for names only, which is why it is left out for
        // an address.
        const bool address = isIpAddress(settings.hostName);
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
        // A wildcard may stand for a whole label, as in *.domain, but not for part of one, as in
        // w*.domain.
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(check, settings.hostName.c_str())
                                  : X509_VERIFY_PARAM_set1_host(check, settings.hostName.c_str(), 0);
        if (named != 1) throw GatewayError(GatewayFailure::tls, "cannot check the host name " + settings.hostName);
        if (!address)  // the server name indication (the macro for it casts in C style)
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(settings.hostName.c_str()));
    }
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        // A rejected certificate also shows up as a failed handshake; the verify result is asked
        // first to give the more exact message.
        const long verdict = SSL_get_verify_result(ssl);
        if (settings.verifyServer && verdict != X509_V_OK)
            throw GatewayError(GatewayFailure::tls, "the server's certificate failed verification: " +
                                                        std::string(X509_verify_cert_error_string(verdict)));
        throw GatewayError(GatewayFailure::tls, "the TLS handshake with the server failed: " + opensslErrors());
    }
}
