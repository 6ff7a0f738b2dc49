#include "control/IPCSocket.h"

#include "control/IPCMsg.h"
#include "logging/Logger.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>

#include <sys/socket.h>

namespace {

const std::string channel = "IPCSocket";

using boost::asio::ip::tcp;

void logConnectFailure(const char* method, const boost::system::error_code& ec) {
    logError(channel, (boost::format("%1% connect fail, err = %2% errCode = %3%") % method % ec.message() % ec.value()).str());
}

}  // namespace

IPCSocket::IPCSocket() : io(std::make_shared<boost::asio::io_context>()), socket(*io) {}

IPCSocket::~IPCSocket() { close(); }

int IPCSocket::connect(const std::string& host, const std::string& port) {
    boost::system::error_code ec;
    {
        std::lock_guard lock(stateMutex);
        if (closed) ec = boost::asio::error::operation_aborted;
    }
    tcp::socket connected(*io);
    if (!ec) {
        tcp::resolver resolver(*io);
        // Any address family, only those configured on this machine.
        const auto endpoints = resolver.resolve(host, port, tcp::resolver::address_configured, ec);
        if (!ec) boost::asio::connect(connected, endpoints, ec);
    }
    if (!ec && install(std::move(connected)) != 0) ec = boost::asio::error::operation_aborted;
    if (ec) {
        logConnectFailure("IPCSocket::connect", ec);
        return ec.value();
    }
    return 0;
}

int IPCSocket::accept(tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    {
        std::lock_guard lock(stateMutex);
        if (closed) ec = boost::asio::error::operation_aborted;
    }
    tcp::socket connected(*io);
    if (!ec) acceptor.accept(connected, ec);
    if (!ec && install(std::move(connected)) != 0) ec = boost::asio::error::operation_aborted;
    if (ec) {
        logConnectFailure("IPCSocket::accept", ec);
        return ec.value();
    }
    return 0;
}

int IPCSocket::install(tcp::socket&& connected) {
    std::scoped_lock lock(readMutex, writeMutex, stateMutex);
    boost::system::error_code ignored;
    if (closed) {
        connected.close(ignored);
        return -1;
    }
    socket.close(ignored);
    socket = std::move(connected);
    descriptor = socket.native_handle();
    return 0;
}

bool IPCSocket::send(const IPCMsg& msg) {
    const std::vector<std::uint8_t> bytes = msg.serialize();
    boost::system::error_code ec;
    {
        std::lock_guard lock(writeMutex);
        // Asio sends with MSG_NOSIGNAL, so a vanished peer is an error here,
        // not a SIGPIPE.
        std::size_t done = 0;
        // A signal interrupts a blocking write without losing what was
        // written: go on from there.
        do {
            ec.clear();
            done += socket.write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        } while (done < bytes.size() && (!ec || ec == boost::asio::error::interrupted));
    }
    if (ec) {
        logError(channel, (boost::format("write fail (err = %1%) %2%") % ec.value() % ec.message()).str());
        return false;
    }
    return true;
}

int IPCSocket::read(std::vector<std::uint8_t>& buffer) {
    boost::system::error_code ec;
    std::size_t count = 0;
    {
        std::lock_guard lock(readMutex);
        // A signal interrupts a blocking read without losing bytes: go on.
        do {
            ec.clear();
            count += socket.read_some(boost::asio::buffer(buffer.data() + count, buffer.size() - count), ec);
        } while (count < buffer.size() && (!ec || ec == boost::asio::error::interrupted));
    }
    if (ec) {
        logError(channel, (boost::format("read fail (err = %1%) %2%") % ec.value() % ec.message()).str());
        return -1;
    }
    return static_cast<int>(count);
}

int IPCSocket::readExact(std::vector<std::uint8_t>& buffer, int count) {
    if (count < 1) {
        buffer.clear();
        return 0;
    }
    buffer.resize(static_cast<std::size_t>(count));
    return read(buffer);
}

bool IPCSocket::shutdown() {
    std::lock_guard lock(stateMutex);
    if (descriptor < 0) return false;
    return ::shutdown(descriptor, SHUT_RDWR) == 0;
}

void IPCSocket::close() {
    shutdown();  // wakes a blocked read or write so that the locks below come free
    std::scoped_lock lock(readMutex, writeMutex, stateMutex);
    closed = true;
    descriptor = -1;
    boost::system::error_code ignored;
    socket.close(ignored);
}

bool IPCSocket::isOpen() const {
    std::lock_guard lock(stateMutex);
    return descriptor >= 0;
}
