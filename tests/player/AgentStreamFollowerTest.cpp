// The recorder's follower of the agent's stream when the stream ends: it
// reads every byte fed, finds the recording starts among them, and says
// whether the stream ended after a whole message or inside one.
#include "AgentStream.h"
#include "support/LogCapture.h"
#include "tools/controller/AgentStreamFollower.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Feeds the bytes in pieces of `piece`, ends the stream, and claims every
// start found until the follower stops.
std::vector<AgentStreamFollower::RecordingStart> followToTheEnd(AgentStreamFollower& follower,
                                                                const agentstream::Bytes& stream, std::size_t piece) {
    for (std::size_t at = 0; at < stream.size(); at += piece)
        follower.feed(stream.data() + at, std::min(piece, stream.size() - at), AgentStreamFollower::Clock::now());
    follower.finish();
    std::vector<AgentStreamFollower::RecordingStart> starts;
    while (follower.waitForRecordingStart(10s))
        if (auto start = follower.claimRecordingStart()) starts.push_back(std::move(*start));
    return starts;
}

TEST(AgentStreamFollower, AFinishedStreamIsReadToItsEndWithEveryStartInIt) {
    LogCapture logs;
    const PixelFormat format = pixelFormatFor(8, 4);
    agentstream::Bytes stream = agentstream::handshake(16, 8);
    const agentstream::Bytes update = agentstream::solidUpdate(format, 0, 0, 16, 8, 0x336699);
    stream.insert(stream.end(), update.begin(), update.end());
    stream.push_back(6);  // the legacy start-recording message
    const std::size_t firstStart = stream.size();
    stream.insert(stream.end(), update.begin(), update.end());
    stream.push_back(6);
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), stream.size()}) {
        SCOPED_TRACE(piece);
        AgentStreamFollower follower;
        const auto starts = followToTheEnd(follower, stream, piece);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0].offset, firstStart);
        EXPECT_EQ(starts[1].offset, stream.size());
        EXPECT_EQ(starts[0].width, 16);
        EXPECT_EQ(follower.failure(), "the agent's stream has ended");
    }
}

TEST(AgentStreamFollower, AStreamEndingInsideAMessageSaysSo) {
    LogCapture logs;
    agentstream::Bytes stream = agentstream::handshake(16, 8);
    const agentstream::Bytes update = agentstream::solidUpdate(pixelFormatFor(8, 4), 0, 0, 16, 8, 0x336699);
    stream.insert(stream.end(), update.begin(), update.end() - 5);
    AgentStreamFollower follower;
    EXPECT_TRUE(followToTheEnd(follower, stream, 64).empty());
    EXPECT_EQ(follower.failure(), "a message of the agent could not be read");
}

}  // namespace
