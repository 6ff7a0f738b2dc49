// The LZO1X decompressor against liblzo2's safe one: streams of both of its
// compressors over data that exercises every kind of instruction, and
// damaged copies of them, must give the same result and, when they succeed,
// the same bytes. (How much a failing stream wrote before it failed may
// differ: the two check their input at different points.)

#include "rfb/decoders/Lzo1x.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each sample is compressed by liblzo2's fast and its best compressor, and the stream goes through
// both decompressors, whose result codes and output are then compared. The first test also holds
// the output against the sample itself, while the second only asks that the two agree, whatever
// the damage did. Both random generators have fixed seeds, so a failing sample or mutant comes
// back on the next run. Streams come from compress(), which also sets the library up, so it has to
// run before either decompressor.
struct Sample {
    std::string name;
    Bytes data;
};

// Incompressible bytes, long runs, short and long repeats (up to the
// farthest distances), text, and pixels with noise in them.
std::vector<Sample> samples() {
    // The generator is shared by everything below, so adding a sample that draws from it changes
    // the bytes of the random ones after it.
    std::mt19937 random(7);
    auto noise = [&](std::size_t n) {
        Bytes b(n);
        for (auto& v : b) v = static_cast<std::uint8_t>(random());
        return b;
    };
    std::vector<Sample> list;
    list.push_back({"empty", {}});
    list.push_back({"one byte", {42}});
    list.push_back({"noise", noise(5000)});
    list.push_back({"run", Bytes(70000, 0xAB)});
    // Whole units are appended, so a sample may overshoot 20000 bytes: period 7 ends at 20006,
    // period 300 at 20100.
    for (std::size_t period : {2, 3, 7, 12, 20, 300}) {
        const Bytes unit = noise(period);
        Bytes b;
        while (b.size() < 20000) b.insert(b.end(), unit.begin(), unit.end());
        list.push_back({"period " + std::to_string(period), b});
    }
    {
        // Blocks that come back 20 000 and 40 000 bytes later.
        const Bytes block = noise(3000);
        Bytes b = block;
        for (int i = 0; i < 2; ++i) {
            const Bytes gap = noise(17000);
            b.insert(b.end(), gap.begin(), gap.end());
            b.insert(b.end(), block.begin(), block.end());
        }
        list.push_back({"far repeats", b});
    }
    {
        std::string text;
        while (text.size() < 30000) text += "the viewer paints what the agent sends, row by row; ";
        list.push_back({"text", Bytes(text.begin(), text.end())});
    }
    {
        Bytes pixels;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 200; ++x) {
                // About one pixel in nine gets 0 to 4 added to its first byte, which breaks up the
                // matches between rows.
                const bool speck = random() % 9 == 0;
                pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x + (speck ? random() % 5 : 0)),
                                             static_cast<std::uint8_t>(y * 3), static_cast<std::uint8_t>(x ^ y), 0});
            }
        list.push_back({"pixels", pixels});
    }
    return list;
}

Bytes compress(const Bytes& data, bool best) {
    // The library wants lzo_init before its other functions. The static runs it once and keeps the
    // answer for later calls.
    static const bool ready = lzo_init() == LZO_E_OK;
    EXPECT_TRUE(ready);
    Bytes work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    // LZO1X can make incompressible data longer, and the compressors don't check the room they
    // get, so this is the worst case: 67 bytes for empty input, 5379 for 5000.
    Bytes out(data.size() + data.size() / 16 + 64 + 3);
    lzo_uint length = out.size();
    const int rc = best ? lzo1x_999_compress(data.data(), data.size(), out.data(), &length, work.data())
                        : lzo1x_1_compress(data.data(), data.size(), out.data(), &length, work.data());
    EXPECT_EQ(rc, LZO_E_OK);
    // Bytes left after the end marker would make the safe decompressor report unconsumed input.
    out.resize(length);
    return out;
}

struct Outcome {
    int result;
    Bytes output;  // the bytes written, when it succeeded
};

Outcome ours(const Bytes& in, std::size_t capacity) {
    // The spare byte keeps data() pointing at real memory when capacity is 0; the decompressor is
    // not told of it.
    Bytes out(capacity + 1);
    // Room on the way in, bytes written on the way out.
    std::size_t produced = capacity;
    const int result = static_cast<int>(lzo1xDecompress(in.data(), in.size(), out.data(), produced));
    out.resize(result == 0 ? produced : 0);
    return {result, out};
}

Outcome reference(const Bytes& in, std::size_t capacity) {
    Bytes out(capacity + 1);
    lzo_uint produced = capacity;
    const int result = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &produced, nullptr);
    out.resize(result == 0 ? produced : 0);
    return {result, out};
}

void expectSame(const Bytes& in, std::size_t capacity) {
    const Outcome a = ours(in, capacity), b = reference(in, capacity);
    // The codes are compared as plain numbers, so ours must have liblzo2's values.
    ASSERT_EQ(a.result, b.result);
    ASSERT_EQ(a.output, b.output);
}

TEST(Lzo1x, DecompressesWhatBothCompressorsMakeAndRefusesTooSmallAnOutput) {
    for (const Sample& sample : samples())
        for (const bool best : {false, true}) {
            SCOPED_TRACE(sample.name + (best ? ", best compression" : ", fast compression"));
            const Bytes stream = compress(sample.data, best);
            const Outcome decoded = ours(stream, sample.data.size());
            ASSERT_EQ(decoded.result, 0);
            EXPECT_EQ(decoded.output, sample.data);
            expectSame(stream, sample.data.size() + 100);
            // One byte too little must fail alike in both. For an empty sample the subtraction
            // would wrap round to a huge size.
            if (!sample.data.empty()) expectSame(stream, sample.data.size() - 1);
        }
}

TEST(Lzo1x, DamagedStreamsEndAsLiblzo2sSafeDecompressorEndsThem) {
    std::mt19937 random(11);
    int mutants = 0;
    for (const Sample& sample : samples()) {
        if (sample.data.size() < 100) continue;
        for (const bool best : {false, true}) {
            SCOPED_TRACE(sample.name);
            const Bytes stream = compress(sample.data, best);
            for (int i = 0; i < 400; ++i, ++mutants) {
                Bytes damaged = stream;
                switch (random() % 4) {
                // The new byte may equal the old one; the stream is then intact and the comparison
                // still holds.
                case 0: damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random()); break;
                case 1: damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                // Leaves between 0 and size - 1 bytes, so this always cuts something off.
                case 2: damaged.resize(random() % damaged.size()); break;
                case 3: damaged.insert(damaged.begin() + static_cast<long>(random() % damaged.size()),
                                       static_cast<std::uint8_t>(random()));
                    break;
                }
                expectSame(damaged, sample.data.size());
            }
        }
    }
    EXPECT_GT(mutants, 0);
}

}  // namespace
