#pragma once

#include "control/IPCReader.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IPCMsg;

// The blocking TCP socket of the control channel. The viewer connects it to
// the controlling application; a controlling application accepts it.
//
// Thread guarantees:
// - send may be called from several threads at once; each message is written
//   whole and messages never interleave (callers may still hold their own
//   lock to order messages).
// - One thread reads (read, readExact) while others send.
// - shutdown and close may be called from any thread at any time: they end a
//   blocked read or write with an error, and close waits until that read or
//   write has returned before it releases the descriptor, so no operation
//   ever runs on a closed or reused descriptor.
// - After close the socket stays closed: connect and accept fail at once, and
//   a connect already under way when close comes discards its connection, so
//   a retry loop that races with close cannot bring the socket back.
class IPCSocket : public IPCByteSource {
public:
    // The error value of connect when nothing listens at the endpoint.
    static constexpr int refusedError = ECONNREFUSED;

    IPCSocket();
    ~IPCSocket() override;
    IPCSocket(const IPCSocket&) = delete;
    IPCSocket& operator=(const IPCSocket&) = delete;

    // Resolves host and port (decimal text) and connects to the first
    // endpoint that accepts. 0 on success, otherwise the error value
    // (refusedError when the connection was refused).
    int connect(const std::string& host, const std::string& port);

    // Takes the next connection of a listening acceptor (blocking). 0 on
    // success, otherwise the error value.
    int accept(boost::asio::ip::tcp::acceptor& acceptor);

    // Writes the serialised message whole; false (logged) on failure.
    bool send(const IPCMsg& msg);

    // Fills buffer completely: its size, or -1 (logged) on failure or at the
    // end of the stream.
    int read(std::vector<std::uint8_t>& buffer);

    int readExact(std::vector<std::uint8_t>& buffer, int count) override;

    // Shuts the connection down in both directions; false when there is no
    // connection to shut down.
    bool shutdown();

    // Shuts down, then releases the descriptor for good.
    void close();

    bool isOpen() const;

private:
    // Puts a freshly connected socket in place unless close came first.
    int install(boost::asio::ip::tcp::socket&& connected);

    std::shared_ptr<boost::asio::io_context> io;
    boost::asio::ip::tcp::socket socket;

    // Lock order: readMutex, writeMutex, stateMutex (scoped_lock where more
    // than one is taken).
    std::mutex readMutex;   // one reader at a time; close waits for it
    std::mutex writeMutex;  // whole messages; close waits for a write
    mutable std::mutex stateMutex;  // descriptor and closed flag
    int descriptor = -1;    // for shutdown while a read or write blocks
    bool closed = false;
};
