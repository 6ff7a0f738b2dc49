#include "control/IPCMsg.h"
#include "control/IPCReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct WireCase {
    const char* name;
    std::function<std::unique_ptr<IPCMsg>()> make;
    Bytes bytes;
};

IPCControlFlags allSet() {
    IPCControlFlags f;
    f.remoteFits = f.multiMonitor = f.handshaking = f.hasControl = f.taskManagerAllowed = 1;
    f.featureFlag5 = f.featureFlag6 = f.startRecordingAllowed = f.windowed = f.notFitted = 1;
    return f;
}

const std::vector<WireCase>& wireCases() {
    static const std::vector<WireCase> cases = {
        {"readyForUpdate", [] { return std::make_unique<IPCReadyForUpdateMsg>(); }, {0x32, 0x00}},
        {"recordStart", [] { return std::make_unique<IPCRecordStartMsg>(); }, {0x33, 0x00}},
        {"recordStop", [] { return std::make_unique<IPCRecordStopMsg>(); }, {0x34, 0x00}},
        {"fgWinInvalidOn", [] { return std::make_unique<IPCFgWinInvalidMsg>(true); }, {0x35, 0x00, 0x01}},
        {"fgWinInvalidOff", [] { return std::make_unique<IPCFgWinInvalidMsg>(false); }, {0x35, 0x00, 0x00}},
        {"uacRequestOn", [] { return std::make_unique<IPCUACRequestMsg>(true); }, {0x36, 0x00, 0x01}},
        {"uacRequestOff", [] { return std::make_unique<IPCUACRequestMsg>(false); }, {0x36, 0x00, 0x00}},
        // A fresh viewer with colour 8, before any server event.
        {"updateControlsInitial",
         [] { return std::make_unique<IPCUpdateControlsMsg>(IPCControlFlags{}, 0, 8); },
         {0x38, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x08}},
        // Every field in its own place: flags set, logon desktop, colour 100.
        {"updateControlsAllSet",
         [] { return std::make_unique<IPCUpdateControlsMsg>(allSet(), 1, 100); },
         {0x38, 0x00, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 100}},
        {"updateControlsOneFlag",
         [] {
             IPCControlFlags f{};
             f.handshaking = 0;
             f.windowed = 0;
             f.notFitted = 0;
             f.startRecordingAllowed = 1;
             return std::make_unique<IPCUpdateControlsMsg>(f, 0, 16);
         },
         {0x38, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16}},
        {"recordPlay", [] { return std::make_unique<IPCRecordPlayMsg>(); }, {0x39, 0x00}},
        {"internalError", [] { return std::make_unique<IPCInternalErrorMsg>(0); }, {0x3A, 0x00, 0x00}},
        {"connectLan",
         [] { return std::make_unique<IPCConnectMsg>(*parseIPv4("192.168.1.20"), 5900); },
         {0x01, 0x00, 0x14, 0x01, 0xA8, 0xC0, 0x0C, 0x17}},
        {"connectLoopback",
         [] { return std::make_unique<IPCConnectMsg>(0x7F000001u, 0xFFFF); },
         {0x01, 0x00, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0xFF}},
        {"readyForUpdateReply", [] { return std::make_unique<IPCReadyForUpdateReplyMsg>(); }, {0x02, 0x00}},
        {"rawHighCode", [] { return std::make_unique<IPCRawMsg>(0x1234); }, {0x34, 0x12}},
        {"rawWithPayload", [] { return std::make_unique<IPCRawMsg>(IPCCode::yield, Bytes{0}); }, {0x0D, 0x00, 0x00}},
    };
    return cases;
}

}  // namespace

TEST(IPCMsg, EveryMessageHasItsExactBytes) {
    for (const auto& c : wireCases()) EXPECT_EQ(c.make()->serialize(), c.bytes) << c.name;
}

TEST(IPCMsg, EveryViewerMessageReadsBackFromOneStream) {
    // The stream has no separators: each reader must take exactly its size.
    Bytes stream;
    std::vector<const WireCase*> viewerCases;
    for (const auto& c : wireCases()) {
        if (!viewerMessagePayloadSize(c.make()->code())) continue;
        viewerCases.push_back(&c);
        stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
    }
    MemoryByteSource source(stream);
    for (const auto* c : viewerCases) {
        const auto result = readViewerMessage(source);
        ASSERT_EQ(result.status, IPCReadStatus::ok) << c->name;
        const auto msg = c->make();
        EXPECT_EQ(result.frame.code, msg->code()) << c->name;
        EXPECT_EQ(result.frame.payload, Bytes(c->bytes.begin() + 2, c->bytes.end())) << c->name;
    }
    EXPECT_EQ(source.remaining(), 0u);
}

TEST(IPCMsg, EveryRequestReadsBackWithItsPayload) {
    struct Request {
        std::uint16_t code;
        Bytes payload;
    };
    const std::vector<Request> requests = {
        {1, {0x14, 0x01, 0xA8, 0xC0, 0x0C, 0x17}}, {2, {}}, {3, {}}, {4, {}}, {5, {16}}, {6, {}}, {7, {}}, {8, {}},
        {9, {}}, {10, {}}, {11, {}}, {12, {}}, {13, {1}}, {14, {0}}, {15, {}}, {16, {1}}, {18, {}},
    };
    Bytes stream;
    for (const auto& r : requests) {
        const auto bytes = IPCRawMsg(r.code, r.payload).serialize();
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    MemoryByteSource source(stream);
    for (const auto& r : requests) {
        const auto result = readRequest(source);
        ASSERT_EQ(result.status, IPCReadStatus::ok) << r.code;
        EXPECT_EQ(result.frame.code, r.code);
        EXPECT_EQ(result.frame.payload, r.payload) << r.code;
    }
    EXPECT_EQ(source.remaining(), 0u);
}

TEST(IPCMsg, CodesOutsideEachDirectionAreUnknown) {
    struct Case {
        Bytes bytes;
        std::uint16_t code;
        bool asRequest;
    };
    const std::vector<Case> cases = {
        {{0x11, 0x00}, 17, true},   {{0x00, 0x00}, 0, true},     {{0x13, 0x00}, 19, true},
        {{0x37, 0x00}, 55, true},   {{0x32, 0x00}, 50, true},    {{0x07, 0x01}, 0x0107, true},
        {{0xFF, 0xFF}, 0xFFFF, true}, {{0x37, 0x00}, 55, false}, {{0x01, 0x00}, 1, false},
        {{0x3B, 0x00}, 59, false},  {{0x31, 0x00}, 49, false},
    };
    for (const auto& c : cases) {
        // Bytes follow that a reader which guessed a size would swallow.
        Bytes stream = c.bytes;
        stream.insert(stream.end(), {0x07, 0x00});
        MemoryByteSource source(stream);
        const auto result = c.asRequest ? readRequest(source) : readViewerMessage(source);
        EXPECT_EQ(result.status, IPCReadStatus::unknownCode) << c.code;
        EXPECT_TRUE(result.codeRead);
        EXPECT_EQ(result.frame.code, c.code);
        EXPECT_EQ(source.remaining(), 2u) << "an unknown code must not consume a payload";
    }
}

TEST(IPCMsg, ShortStreamsFailWithoutAFrame) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool asRequest;
        bool codeRead;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true, false},
        {"half a code", {0x07}, true, false},
        {"colour without its byte", {0x05, 0x00}, true, true},
        {"connect missing a port byte", {0x01, 0x00, 0x14, 0x01, 0xA8, 0xC0, 0x0C}, true, true},
        {"yield without its byte", {0x0D, 0x00}, true, true},
        {"update controls one byte short", {0x38, 0x00, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0}, false, true},
        {"internal error without its byte", {0x3A, 0x00}, false, true},
    };
    for (const auto& c : cases) {
        MemoryByteSource source(c.bytes);
        const auto result = c.asRequest ? readRequest(source) : readViewerMessage(source);
        EXPECT_EQ(result.status, IPCReadStatus::readFailed) << c.name;
        EXPECT_EQ(result.codeRead, c.codeRead) << c.name;
        EXPECT_TRUE(result.frame.payload.empty()) << c.name;
    }
}

TEST(IPCMsg, RecordFailureWithAnyByteIsConsumedWhole) {
    // 16 with a byte other than 1 means nothing, but its byte belongs to it.
    MemoryByteSource source({0x10, 0x00, 0x02, 0x10, 0x00, 0x01, 0x07, 0x00});
    auto first = readRequest(source);
    ASSERT_EQ(first.status, IPCReadStatus::ok);
    EXPECT_EQ(first.frame.payload, Bytes{2});
    EXPECT_EQ(describeFrame(first.frame), "16 record-start-failure 2 (no meaning)");
    auto second = readRequest(source);
    ASSERT_EQ(second.status, IPCReadStatus::ok);
    EXPECT_EQ(describeFrame(second.frame), "16 record-start-failure 1 (file cannot be opened)");
    EXPECT_EQ(readRequest(source).frame.code, IPCCode::close);
}

TEST(IPCMsg, PayloadsDecodeOnlyAtTheirExactSize) {
    const auto connect = IPCConnectMsg::decode({0x14, 0x01, 0xA8, 0xC0, 0x0C, 0x17});
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->addressText(), "192.168.1.20");
    EXPECT_EQ(connect->port(), 5900);
    EXPECT_FALSE(IPCConnectMsg::decode({0x14, 0x01, 0xA8, 0xC0, 0x0C}));
    EXPECT_FALSE(IPCConnectMsg::decode(Bytes(7, 0)));

    const auto controls = IPCUpdateControlsMsg::decode({1, 0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 16});
    ASSERT_TRUE(controls);
    IPCControlFlags expected{};
    expected.remoteFits = 1;
    expected.hasControl = 1;
    expected.startRecordingAllowed = 1;
    expected.windowed = 0;
    EXPECT_EQ(controls->flags(), expected);
    EXPECT_EQ(controls->winlogonDesktop(), 1);
    EXPECT_EQ(controls->colour(), 16);
    EXPECT_FALSE(IPCUpdateControlsMsg::decode(Bytes(11, 0)));
    EXPECT_FALSE(IPCUpdateControlsMsg::decode(Bytes(13, 0)));
}

TEST(IPCMsg, IPv4TextConvertsBothWays) {
    const std::vector<std::pair<std::string, std::uint32_t>> good = {
        {"0.0.0.0", 0}, {"127.0.0.1", 0x7F000001u}, {"192.168.1.20", 0xC0A80114u}, {"255.255.255.255", 0xFFFFFFFFu}};
    for (const auto& [text, number] : good) {
        EXPECT_EQ(parseIPv4(text), number) << text;
        EXPECT_EQ(formatIPv4(number), text);
    }
    for (const std::string bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", " 1.2.3.4", "a.b.c.d", "::1", "1.2.3.-4"})
        EXPECT_FALSE(parseIPv4(bad)) << '"' << bad << '"';
}

TEST(IPCMsg, FramesDescribeThemselvesOnOneLine) {
    const std::vector<std::pair<IPCFrame, std::string>> cases = {
        {{1, {0x14, 0x01, 0xA8, 0xC0, 0x0C, 0x17}}, "1 connect 192.168.1.20:5900"},
        {{56, {0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 8}},
         "56 update-controls remoteFits=0 multiMonitor=0 handshaking=1 hasControl=0 taskManagerAllowed=0 "
         "featureFlag5=0 featureFlag6=0 startRecordingAllowed=0 windowed=1 notFitted=1 winlogonDesktop=0 colour=8"},
        {{5, {16}}, "5 change-color 16"},
        {{13, {0}}, "13 yield take (0)"},
        {{13, {1}}, "13 yield yield (1)"},
        {{14, {0}}, "14 show-canvas hide (0)"},
        {{53, {1}}, "53 fg-win-invalid 1"},
        {{58, {0}}, "58 internal-error code=0"},
        {{50, {}}, "50 ready-for-update"},
        {{17, {0xAB, 0x01}}, "17 unknown payload AB 01"},
        {{1, {1, 2}}, "1 connect payload 01 02"},
    };
    for (const auto& [frame, text] : cases) EXPECT_EQ(describeFrame(frame), text);
}
