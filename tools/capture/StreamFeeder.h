#pragma once

// Serves a captured server stream on one end of a socketpair, from a thread,
// as the server would: the whole stream, then its end. What the client sends
// back (update requests and the like) is read and dropped, so that its writes
// never wait on a full socket.

#include <cstdint>
#include <thread>
#include <vector>

class StreamFeeder {
public:
    // The stream must outlive the feeder.
    explicit StreamFeeder(const std::vector<std::uint8_t>& stream);
    ~StreamFeeder();
    StreamFeeder(const StreamFeeder&) = delete;
    StreamFeeder& operator=(const StreamFeeder&) = delete;

    // Hands over the client's end of the socketpair; its new owner closes it.
    int takeClientSocket();

private:
    void serve(std::size_t written);

    const std::vector<std::uint8_t>& stream_;
    int client_ = -1;
    int peer_ = -1;
    std::thread thread_;
};
