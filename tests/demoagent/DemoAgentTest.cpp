#include "RawClient.h"

#include "tools/demoagent/DemoAgent.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

using namespace demoagent;

namespace {

constexpr int width = 320;
constexpr int height = 240;
constexpr int taskBar = 28;

AgentOptions testOptions(bool rfb = false) {
    AgentOptions o;
    o.width = width;
    o.height = height;
    o.framesPerSecond = 30;
    o.rfb = rfb;
    o.log = [](const std::string&) {};
    return o;
}

// An upper bound of the agent's frame number (the agent's clock starts
// after `started`).
long framesSince(std::chrono::steady_clock::time_point started) {
    return long(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 30) + 2;
}

// Reads ServerInit and checks its size and name.
void expectServerInit(RawClient& c, const std::string& name) {
    EXPECT_EQ(c.u16(), width);
    EXPECT_EQ(c.u16(), height);
    c.read(16);  // pixel format
    const std::uint32_t length = c.u32();
    EXPECT_EQ(c.readText(length), name);
}

void kvxHandshake(RawClient& c) {
    ASSERT_EQ(c.readText(12), "KVX 003.011\n");
    c.send("KVX 003.011\n");
    ASSERT_EQ(c.u32(), 1u);  // None, as one word
    c.send(std::vector<std::uint8_t>{1});
    expectServerInit(c, AgentOptions().name);
}

struct Private {
    std::uint8_t value;
    std::uint16_t code;
    std::vector<std::uint8_t> payload;
};

Private readPrivate(RawClient& c) {
    EXPECT_EQ(c.u8(), 145);
    Private p;
    p.value = c.u8();
    const auto code = c.read(2);
    p.code = std::uint16_t(code[0] | code[1] << 8);
    p.payload = c.read(c.u32());
    return p;
}

// A viewer reduced to what the agent sends when asked for Raw: Raw and
// CopyRect rectangles and the cache markers, with the viewer's counting and
// translation rules for replays.
class MiniViewer {
public:
    struct Rect {
        int x, y, w, h;
        std::vector<std::uint32_t> pixels;
    };

    explicit MiniViewer(RawClient& client) : c(client), pixels(std::size_t(width) * height) {}

    void readUpdate() {
        ASSERT_EQ(c.u8(), 0) << "a FramebufferUpdate";
        c.u8();
        int count = c.u16();
        std::optional<std::uint32_t> recording;
        std::vector<Rect> entry;
        for (int i = 0; i < count;) {
            const int x = c.u16(), y = c.u16(), w = c.u16(), h = c.u16();
            const auto encoding = std::int32_t(c.u32());
            ASSERT_LE(x + w, width);
            ASSERT_LE(y + h, height);
            if (encoding == encodingRaw) {
                Rect r{x, y, w, h, {}};
                const auto bytes = c.read(std::size_t(w) * h * 4);
                for (std::size_t p = 0; p < bytes.size(); p += 4)
                    r.pixels.push_back(std::uint32_t(bytes[p]) | std::uint32_t(bytes[p + 1]) << 8 |
                                       std::uint32_t(bytes[p + 2]) << 16);
                draw(r, 0, 0);
                if (recording) entry.push_back(std::move(r));
                ++i;
            } else if (encoding == encodingCopyRect) {
                const int sx = c.u16(), sy = c.u16();
                std::vector<std::uint32_t> moved;
                for (int row = 0; row < h; ++row)
                    for (int col = 0; col < w; ++col) moved.push_back(at(sx + col, sy + row));
                draw(Rect{x, y, w, h, moved}, 0, 0);
                ++copies;
                ++i;
            } else if (encoding == encodingCacheBegin) {
                count += 2;
                ASSERT_FALSE(recording) << "begin inside an entry";
                recording = c.u32();
                entry.clear();
                ++i;
            } else if (encoding == encodingCacheEnd) {
                c.u32();
                ASSERT_TRUE(recording) << "end without begin";
                cache[*recording] = entry;
                recorded.insert(*recording);
                recording.reset();
                ++i;
            } else if (encoding == encodingCacheReplay) {
                count += 1;
                const std::uint32_t uid = c.u32();
                const auto it = cache.find(uid);
                ASSERT_NE(it, cache.end()) << "replay of uid " << uid << " that the viewer does not hold";
                ASSERT_FALSE(it->second.empty());
                const int dx = x - it->second.front().x, dy = y - it->second.front().y;
                for (const Rect& r : it->second) draw(r, dx, dy);
                i += int(it->second.size()) + 1;  // the entry's rectangles and its end marker
                ++replays;
            } else {
                FAIL() << "unexpected encoding " << encoding;
            }
        }
        ASSERT_FALSE(recording) << "update ended inside an entry";
    }

    // The frame number whose picture (above the task bar) the viewer shows.
    std::optional<long> matchingFrame(const DemoDesktopScene& scene, long lastFrame) const {
        Frame f;
        for (long n = lastFrame; n >= 0; --n) {
            scene.render(double(n) / testOptions().framesPerSecond, SceneInputs{}, f);
            bool same = true;
            for (int y = 0; y < height - taskBar && same; ++y)
                for (int x = 0; x < width && same; ++x) same = f.row(y)[x] == at(x, y);
            if (same) return n;
        }
        return std::nullopt;
    }

    std::map<std::uint32_t, std::vector<Rect>> cache;
    std::set<std::uint32_t> recorded;
    int replays = 0;
    int copies = 0;

private:
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + std::size_t(x)]; }
    void draw(const Rect& r, int dx, int dy) {
        for (int row = 0; row < r.h; ++row)
            for (int col = 0; col < r.w; ++col)
                pixels[std::size_t(r.y + dy + row) * width + std::size_t(r.x + dx + col)] =
                    r.pixels[std::size_t(row) * std::size_t(r.w) + std::size_t(col)];
    }

    RawClient& c;
    std::vector<std::uint32_t> pixels;
};

}  // namespace

TEST(DemoAgentTiles, MergesRunsAcrossRowsAndClipsToTheArea) {
    struct Case {
        const char* name;
        std::vector<bool> dirty;
        int tilesWide, tilesHigh;
        SceneRect area;
        std::vector<SceneRect> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {false, false, false, false}, 2, 2, {0, 0, 64, 64}, {}},
        {"one block", {true, true, true, true}, 2, 2, {0, 0, 64, 64}, {{0, 0, 64, 64}}},
        {"clipped edge tiles", {true, true, true, true}, 2, 2, {10, 20, 50, 40}, {{10, 20, 50, 40}}},
        {"two columns", {true, false, true, true, false, true}, 3, 2, {0, 0, 96, 64}, {{0, 0, 32, 64}, {64, 0, 32, 64}}},
        {"different widths do not stack", {true, true, true, false}, 2, 2, {0, 0, 64, 64}, {{0, 0, 64, 32}, {0, 32, 32, 32}}},
    };
    for (const Case& c : cases) EXPECT_EQ(mergeTiles(c.dirty, c.tilesWide, c.tilesHigh, 32, c.area), c.expected) << c.name;
}

TEST(DemoAgentEncodings, ChoosesTheFirstEncodingItCanEncode) {
    const EncodingChoice c = chooseEncodings({17, encodingCopyRect, encodingZrle, encodingTight, encodingCompressLevel0 + 2,
                                              encodingQualityLevel0 + 7, encodingCacheMarkers});
    EXPECT_EQ(c.encoding, encodingZrle);  // ZYWRLE (17) is skipped, CopyRect is not a rectangle encoding
    EXPECT_TRUE(c.copyRect);
    EXPECT_TRUE(c.cacheMarkers);
    EXPECT_EQ(c.compressLevel, 2);
    EXPECT_EQ(c.qualityLevel, 7);
    EXPECT_EQ(chooseEncodings({-239, 17}).encoding, encodingRaw);
    EXPECT_EQ(chooseEncodings({encodingUltraZip, encodingUltra}).encoding, encodingUltraZip);
    EXPECT_EQ(chooseEncodings({encodingZrle}, encodingTight).encoding, encodingZrle);  // not listed
    EXPECT_EQ(chooseEncodings({encodingZrle}, encodingRaw).encoding, encodingRaw);     // needs no listing
}

TEST(DemoAgentRfb, StandardHandshakeForEveryVersionAndNoPrivateMessages) {
    struct Case {
        const char* clientVersion;
        bool typeList;  // 3.7 and 3.8: a list of types and the client's choice
        bool result;    // 3.8: SecurityResult after None
    };
    for (const Case& v : {Case{"RFB 003.003\n", false, false}, Case{"RFB 003.007\n", true, false},
                          Case{"RFB 003.008\n", true, true}}) {
        SCOPED_TRACE(v.clientVersion);
        const auto started = std::chrono::steady_clock::now();
        DemoAgent agent(testOptions(true));
        agent.start();
        RawClient c(agent.port());
        ASSERT_EQ(c.readText(12), "RFB 003.008\n");
        c.send(v.clientVersion);
        if (v.typeList) {
            ASSERT_EQ(c.u8(), 1);  // one type
            ASSERT_EQ(c.u8(), 1);  // None
            c.send(std::vector<std::uint8_t>{1});
            if (v.result) {
                ASSERT_EQ(c.u32(), 0u);
            }
        } else {
            ASSERT_EQ(c.u32(), 1u);
        }
        c.send(std::vector<std::uint8_t>{1});
        expectServerInit(c, AgentOptions().name);

        // The first thing after ServerInit is the update asked for: no
        // private message, no cache marker even when the client offers it.
        c.send(setPixelFormat32());
        c.send(setEncodings({encodingRaw, encodingCacheMarkers}));
        c.send(updateRequest(false, width, height));
        MiniViewer viewer(c);
        viewer.readUpdate();
        EXPECT_TRUE(viewer.matchingFrame(DemoDesktopScene(width, height), framesSince(started)).has_value());
    }
}

TEST(DemoAgentRfb, RefusesAClientOfAnotherProtocol) {
    DemoAgent agent(testOptions(true));
    agent.start();
    RawClient c(agent.port());
    c.readText(12);
    c.send("KVX 003.011\n");
    EXPECT_TRUE(c.closedByPeer(5000));
}

TEST(DemoAgentKvx, GreetsWithPrivateMessagesAndAnswersRequests) {
    DemoAgent agent(testOptions());
    agent.start();
    RawClient c(agent.port());
    kvxHandshake(c);

    const Private capabilities = readPrivate(c);
    EXPECT_EQ(capabilities.code, 134);
    EXPECT_EQ(capabilities.payload.size(), 4u);
    const Private os = readPrivate(c);
    EXPECT_EQ(os.code, 130);
    EXPECT_EQ(os.payload, (std::vector<std::uint8_t>{1, 10, 0, 1}));
    const Private monitors = readPrivate(c);
    EXPECT_EQ(monitors.code, 129);
    EXPECT_EQ(monitors.value, 2);

    struct Exchange {
        std::vector<std::uint8_t> request;
        std::uint16_t answer;
    };
    for (const Exchange& e : {Exchange{privateMessage(4), 133}, Exchange{privateMessage(5), 132},
                              Exchange{privateMessage(2), 128}, Exchange{{13}, 128}}) {
        c.send(e.request);
        EXPECT_EQ(readPrivate(c).code, e.answer);
    }
    EXPECT_EQ(agent.stats().recordStarts.load(), 2u);
}

TEST(DemoAgentKvx, EndsTheConnectionOnAPixelFormatItCannotServe) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> format;
    };
    const std::vector<Case> cases = {
        {"big-endian", {0, 0, 0, 0, 32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
        {"colour map", {0, 0, 0, 0, 8, 8, 0, 0, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}},
        {"24 bits per pixel", {0, 0, 0, 0, 24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
        {"maximum outside the pixel", {0, 0, 0, 0, 16, 16, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DemoAgent agent(testOptions());
        agent.start();
        RawClient c(agent.port());
        kvxHandshake(c);
        for (int i = 0; i < 3; ++i) readPrivate(c);
        c.send(k.format);
        EXPECT_TRUE(c.closedByPeer(5000));
    }
}

TEST(DemoAgentKvx, IncrementalUpdatesTrackTheSceneAndReplayCachedContent) {
    const auto started = std::chrono::steady_clock::now();
    DemoAgent agent(testOptions());
    agent.start();
    RawClient c(agent.port());
    kvxHandshake(c);
    for (int i = 0; i < 3; ++i) readPrivate(c);
    c.send(setPixelFormat32());
    c.send(setEncodings({encodingRaw, encodingCopyRect, encodingCacheMarkers}));
    c.send(updateRequest(false, width, height));

    MiniViewer viewer(c);
    ASSERT_NO_FATAL_FAILURE(viewer.readUpdate());
    const DemoDesktopScene scene(width, height);
    bool evicted = false;
    int replaysBeforeEviction = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && viewer.replays <= replaysBeforeEviction + 1) {
        if (!evicted && viewer.replays > 0) {
            // The viewer reports every entry evicted: from now on the agent
            // must record afresh instead of replaying any of them.
            std::vector<std::uint8_t> uids;
            for (const auto& [uid, entry] : viewer.cache)
                for (int b = 0; b < 4; ++b) uids.push_back(std::uint8_t(uid >> (8 * b)));
            c.send(privateMessage(7, uids));
            viewer.cache.clear();
            evicted = true;
            replaysBeforeEviction = viewer.replays;
        }
        c.send(updateRequest(true, width, height));
        ASSERT_NO_FATAL_FAILURE(viewer.readUpdate());
    }
    ASSERT_TRUE(evicted) << "no replay within the time";
    EXPECT_GT(viewer.replays, replaysBeforeEviction) << "no replay of an entry recorded after the eviction";
    EXPECT_GT(viewer.copies, 0) << "moving windows are copied";
    EXPECT_EQ(agent.stats().cacheReplays.load(), std::uint64_t(viewer.replays));

    // What the viewer assembled from copies, replays and changed tiles is
    // exactly a frame of the animation.
    EXPECT_TRUE(viewer.matchingFrame(scene, framesSince(started)).has_value());
}

namespace {

void rfbHandshake(RawClient& c) {
    ASSERT_EQ(c.readText(12), "RFB 003.008\n");
    c.send("RFB 003.008\n");
    ASSERT_EQ(c.u8(), 1);
    ASSERT_EQ(c.u8(), 1);
    c.send(std::vector<std::uint8_t>{1});
    ASSERT_EQ(c.u32(), 0u);
    c.send(std::vector<std::uint8_t>{1});
    expectServerInit(c, AgentOptions().name);
}

}  // namespace

// The full-screen scene: every update is the whole screen, pictures that
// differ in every pixel, and the encoded cycle sent again decodes on the
// client's zlib stream as it did the first time.
TEST(DemoAgentFullScreenScene, EveryUpdateIsTheWholeScreenAndTheCycleReplaysOnOneZlibStream) {
    AgentOptions options = testOptions(true);
    options.fullScreenScene = true;
    DemoAgent agent(options);
    agent.start();
    RawClient c(agent.port());
    ASSERT_NO_FATAL_FAILURE(rfbHandshake(c));
    c.send(setPixelFormat32());
    c.send(setEncodings({encodingZrle, encodingRichCursor}));

    z_stream inflater{};
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    std::vector<std::vector<std::uint8_t>> tileData;
    int cursors = 0;
    const int updates = 2 * fullScreenCycleLength + 2;
    for (int u = 0; u < updates; ++u) {
        c.send(updateRequest(u > 0, width, height));
        ASSERT_EQ(c.u8(), 0);
        c.u8();
        const int count = c.u16();
        for (int i = 0; i < count; ++i) {
            const int x = c.u16(), y = c.u16(), w = c.u16(), h = c.u16();
            const auto encoding = std::int32_t(c.u32());
            if (encoding == encodingRichCursor) {
                // Sent once, with the first update: the shape's pixels and mask rows.
                const CursorShape& shape = demoCursor();
                EXPECT_EQ(u, 0);
                EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{shape.hotX, shape.hotY, shape.width, shape.height}));
                c.read(std::size_t(w) * h * 4 + std::size_t((w + 7) / 8) * h);
                ++cursors;
                continue;
            }
            ASSERT_EQ(encoding, encodingZrle);
            ASSERT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{0, 0, width, height})) << "update " << u;
            std::vector<std::uint8_t> compressed = c.read(c.u32());
            std::vector<std::uint8_t> plain(std::size_t(width) * height * 4 + 4096);
            inflater.next_in = compressed.data();
            inflater.avail_in = uInt(compressed.size());
            inflater.next_out = plain.data();
            inflater.avail_out = uInt(plain.size());
            ASSERT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK) << "update " << u << ": " << (inflater.msg ? inflater.msg : "");
            ASSERT_EQ(inflater.avail_in, 0u);
            plain.resize(plain.size() - inflater.avail_out);
            tileData.push_back(std::move(plain));
        }
    }
    inflateEnd(&inflater);
    EXPECT_EQ(cursors, 1);
    ASSERT_EQ(tileData.size(), std::size_t(updates));
    for (int u = 0; u + fullScreenCycleLength < updates; ++u) {
        EXPECT_EQ(tileData[std::size_t(u)], tileData[std::size_t(u + fullScreenCycleLength)]) << "update " << u;
        EXPECT_NE(tileData[std::size_t(u)], tileData[std::size_t(u + 1)]) << "update " << u;
    }
    EXPECT_EQ(agent.stats().updates.load(), std::uint64_t(updates));
}

TEST(DemoAgentFullScreenScene, ConsecutivePicturesDifferInEveryPixel) {
    AgentOptions options = testOptions(true);
    options.fullScreenScene = true;
    DemoAgent agent(options);
    agent.start();
    RawClient c(agent.port());
    ASSERT_NO_FATAL_FAILURE(rfbHandshake(c));
    c.send(setPixelFormat32());
    c.send(setEncodings({encodingRaw}));
    std::vector<std::uint8_t> previous;
    for (int u = 0; u <= fullScreenCycleLength; ++u) {
        c.send(updateRequest(true, width, height));
        ASSERT_EQ(c.u8(), 0);
        c.u8();
        ASSERT_EQ(c.u16(), 1);
        ASSERT_EQ((std::vector<int>{c.u16(), c.u16(), c.u16(), c.u16()}), (std::vector<int>{0, 0, width, height}));
        ASSERT_EQ(std::int32_t(c.u32()), encodingRaw);
        std::vector<std::uint8_t> pixels = c.read(std::size_t(width) * height * 4);
        if (!previous.empty()) {
            std::size_t same = 0;
            for (std::size_t p = 0; p < pixels.size(); p += 4) same += std::equal(&pixels[p], &pixels[p] + 3, &previous[p]);
            EXPECT_EQ(same, 0u) << "update " << u;
        }
        previous = std::move(pixels);
    }
}
