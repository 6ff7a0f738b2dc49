#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// How the server's side of a TLS session is checked.
struct TlsSettings {
    bool verifyServer = true;           // X.509: the chain and the host name; false: anonymous TLS
    std::optional<std::string> caFile;  // trusted certificates; the system's store when empty
    std::string hostName;               // the name (or address) the certificate must carry
};

// The connection to the VNC server: a TCP socket that can turn into a TLS
// session in the middle of the opening. Reads during the opening wait at
// most `openingTimeout`; a failure throws GatewayError.
class ServerTransport {
public:
    static constexpr std::chrono::milliseconds openingTimeout{15000};

    // Connects (IPv4 or IPv6) within the timeout.
    ServerTransport(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    // Takes an already connected socket (tests).
    explicit ServerTransport(int connectedSocket);
    ~ServerTransport();
    ServerTransport(const ServerTransport&) = delete;
    ServerTransport& operator=(const ServerTransport&) = delete;

    // The opening's exact reads and writes.
    void readExact(void* bytes, std::size_t n);
    void writeAll(const void* bytes, std::size_t n);

    // Runs the TLS handshake over the socket.
    void startTls(const TlsSettings& settings);
    bool secure() const { return ssl != nullptr; }

    // Forwarding: reads what is there (waiting when nothing is), 0 at the
    // end, -1 on an error, `retry` when a TLS record held no data (wait for
    // the socket again); send() is false when the data could not go.
    static constexpr long retry = -2;
    long readSome(void* bytes, std::size_t n);
    bool send(const void* bytes, std::size_t n);
    // Bytes decrypted already and waiting to be read (poll cannot see them).
    bool hasBuffered() const;

    int socket() const { return fd; }
    // Ends both directions; a thread blocked on the socket returns.
    void shutdown();

private:
    void waitReadable();

    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
};
