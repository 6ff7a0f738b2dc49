#pragma once

#include "Player/net/NetworkTypes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A loopback server for exactly one peer: listen() binds 127.0.0.1:port and
// accepts one connection on a thread of its own, reporting the bound address
// and the outcome through two callbacks that run on that thread. Afterwards
// the connection offers blocking reads and writes; failures come back as
// orvel::Error records, never as exceptions.
//
// Thread guarantees (the same as the control channel's socket):
// - one thread reads while another writes; writes never interleave;
// - close() may come from any thread at any time, also while a read, a write
//   or the accept blocks: it wakes them, waits until they have returned and
//   only then releases the descriptor, so nothing runs on a closed or reused
//   descriptor; afterwards every transfer fails with "socket is closed";
// - the destructor closes and joins the listening thread, so that thread
//   never outlives the object. Callbacks must therefore not destroy the
//   object that runs them.
class TcpServerConnection {
public:
    using ListeningHandler = std::function<void(orvel::NetworkAddress)>;
    using AcceptedHandler = std::function<void(bool, std::shared_ptr<orvel::Error>)>;

    TcpServerConnection();
    ~TcpServerConnection();
    TcpServerConnection(const TcpServerConnection&) = delete;
    TcpServerConnection& operator=(const TcpServerConnection&) = delete;

    // Starts the listening thread and returns at once. Port 0 binds any free
    // port (the tests use it); onListening then reports the bound one. Only
    // the first call listens; later ones report failure through onAccepted.
    void listen(std::uint16_t port, ListeningHandler onListening, AcceptedHandler onAccepted);
    // Makes a later listen() bind any free port when its port is taken by
    // another program (onListening tells the port bound).
    void anyPortWhenTaken() { anyPortIfTaken = true; }

    // One receive of at most min(buffer size, limit) bytes (limit -1: the
    // whole buffer). The count, or 0 with error set (end of stream included).
    int readSome(std::vector<std::uint8_t>& buffer, std::shared_ptr<orvel::Error>& error, int limit = -1);
    // Resizes buffer to n and fills it: n, or 0 with error set.
    int read(std::vector<std::uint8_t>& buffer, std::size_t n, std::shared_ptr<orvel::Error>& error);
    // Writes every byte: the count, or 0 with error set.
    int write(const std::vector<std::uint8_t>& bytes, std::shared_ptr<orvel::Error>& error);

    // Ends the sending direction once everything written has gone out: the
    // peer reads all of it, then the end of the stream. Reading goes on.
    void finishSending();
    // Shuts the connection down, closes it and ends a pending accept.
    void close();
    // Waits until the listening thread (and its callbacks) has finished.
    // Must not be called from a callback.
    void joinListener();

private:
    bool anyPortIfTaken = false;
    void listenLoop(std::uint16_t port, const ListeningHandler& onListening, const AcceptedHandler& onAccepted);
    bool isClosed() const;

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    std::thread listener;
    std::mutex listenerMutex;  // starting vs. joining the listening thread

    // Lock order: readMutex, writeMutex, stateMutex.
    std::mutex readMutex;   // one reader; close waits for it
    std::mutex writeMutex;  // whole writes; close waits for a write
    mutable std::mutex stateMutex;  // the fields below
    int descriptor = -1;            // the connection, for shutdown while blocked
    bool closed = false;
};
