// The SetEncodings list built from the settings, the pixel formats, the
// framebuffer operations at every pixel size and the key exchange maths.

#include "RfbTestSupport.h"
#include "rfb/Encodings.h"
#include "rfb/Security.h"

using namespace rfbtest;

namespace {

// Checks functions that work on a client without a connection: building the SetEncodings list,
// choosing pixel formats, drawing into the framebuffer, and the arithmetic of the key exchange.
// The list tests make a client with the given settings here and compare the whole returned vector,
// so the order of entries counts as much as their presence. The framebuffer tests set width and
// height first and then allocate, since the drawing and bounds functions work on the allocated
// buffer.
RfbClientPtr clientWith(const std::string& list, int compression, bool jpeg, int quality) {
    RfbClientPtr client(createClient(8, 4));
    client->encodingList = list;
    client->compression = compression;
    client->jpegEnabled = jpeg;
    client->jpegQuality = quality;
    return client;
}

}  // namespace

TEST(RfbEncodingList, ViewerSettingsGiveTheDocumentedList) {
    ExtensionSettings extension;
    extension.cacheEnabled = true;
    extension.doubleEncoder = true;
    for (bool jpeg : {true, false}) {
        SCOPED_TRACE(jpeg);
        RfbClientPtr client = clientWith("zrle tight copyrect zlib", 6, jpeg, 3);
        // These two settings and the extension add the cursor, size, cache and double encoder
        // entries. The lists in the next test, built without them, lack those entries.
        client->remoteCursor = true;
        client->acceptsNewFrameBufferSize = true;
        client->extension = &extension;
        using namespace encoding;
        // Named encodings keep the order of the settings string. Compression 6 follows them as
        // compressionLevel0 + 6.
        std::vector<std::int32_t> expected = {zrle, tight, copyRect, zlib, compressionLevel0 + 6};
        // The quality entry is present only with JPEG on; the rest of the list is the same in both
        // rounds.
        if (jpeg) expected.push_back(qualityLevel0 + 3);
        for (std::int32_t pseudoEncoding :
             {xCursor, richCursor, pointerPos, keyboardLedState, newFbSize, lastRect, supportedMessages,
              supportedEncodings, serverIdentity, xvp, updateCache, doubleEncoder})
            expected.push_back(pseudoEncoding);
        EXPECT_EQ(buildEncodingList(client.get()), expected);
    }
}

TEST(RfbEncodingList, NamesArePrefixesAndSideEffectsFollowThem) {
    struct Case {
        const char* list;
        int compression;
        int quality;
        std::vector<std::int32_t> expected;
    };
    using namespace encoding;
    const std::int32_t led = keyboardLedState, messages = supportedMessages, encodings = supportedEncodings,
                       identity = serverIdentity;
    const Case cases[] = {
        // "t" is Tight: compression, quality (out of range becomes 5), last rect.
        {"t", 2, 12,
         {tight, compressionLevel0 + 2, qualityLevel0 + 5, led, lastRect, messages, encodings, identity, xvp}},
        // "z" is Zlib; a compression outside 0..9 is not requested.
        {"Z", 10, 1, {zlib, led, messages, encodings, identity, xvp}},
        // ZYWRLE is not decoded, so no list can ask for it: its name is unknown.
        {"zr ZYW zywrle bogus ultra rre", 3, 4, {zrle, ultra, ultraZip, rre, led, messages, encodings, identity, xvp}},
        {"ultrazip corre  raw", 3, 4, {ultra, ultraZip, coRre, raw, led, messages, encodings, identity, xvp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // JPEG is on in every case, yet only the list with Tight gets a quality level and
        // lastRect. The last two cases have a valid compression of 3 that is not sent, as they
        // name neither Tight nor Zlib. Either ultra name brings both ultra encodings, and case and
        // repeated spaces do not matter.
        RfbClientPtr client = clientWith(c.list, c.compression, true, c.quality);
        EXPECT_EQ(buildEncodingList(client.get()), c.expected);
    }
}

TEST(RfbEncodingList, AJpegQualityOutOfRangeIsSetToFive) {
    RfbClientPtr client = clientWith("tight", 1, true, 12);
    // The returned list is not needed: building it also writes the corrected quality back into the
    // client.
    buildEncodingList(client.get());
    EXPECT_EQ(client->jpegQuality, 5);
}

TEST(RfbEncodingList, AtMostSixtyFourEntries) {
    std::string many;
    // Repeated names are not merged, otherwise seventy of them could not fill the list to its
    // limit of 64.
    for (int i = 0; i < 70; ++i) many += "raw ";
    RfbClientPtr client = clientWith(many, 3, true, 5);
    EXPECT_EQ(buildEncodingList(client.get()).size(), 64u);
}

TEST(RfbPixelFormats, TheFourLayoutsOfTheColourOption) {
    struct Case {
        int sampleBits, pixelBytes;
        int bpp, depth, redMax, redShift, greenMax, greenShift, blueMax, blueShift;
    };
    // A maximum of 3 means two bits, 7 three bits, 31 five bits. Eight sample bits in one byte
    // give 3 + 3 + 2 bits, with blue the short one. Red has the highest shift in the first layout
    // and the lowest in the other three.
    const Case cases[] = {
        {2, 1, 8, 6, 3, 4, 3, 2, 3, 0},
        {8, 1, 8, 8, 7, 0, 7, 3, 3, 6},
        {5, 2, 16, 15, 31, 0, 31, 5, 31, 10},
        {8, 4, 32, 24, 255, 0, 255, 8, 255, 16},
    };
    for (const Case& c : cases) {
        // Joins both numbers into one label: 5 bits in 2 bytes shows as 52.
        SCOPED_TRACE(c.sampleBits * 10 + c.pixelBytes);
        const PixelFormat f = pixelFormatFor(c.sampleBits, c.pixelBytes);
        EXPECT_EQ(std::vector<int>({f.bitsPerPixel, f.depth, f.redMax, f.redShift, f.greenMax, f.greenShift, f.blueMax,
                                    f.blueShift, f.bigEndian, f.trueColour}),
                  std::vector<int>({c.bpp, c.depth, c.redMax, c.redShift, c.greenMax, c.greenShift, c.blueMax,
                                    c.blueShift, 0, 1}));
    }
}

TEST(RfbPixelFormats, RebuildFollowsTheExtensionSettingsAndClearsThePendingFlag) {
    RfbClientPtr client(createClient(8, 4));
    ExtensionSettings extension;
    extension.sampleBits = 5;
    extension.pixelBytes = 2;
    extension.formatPending = true;
    client->extension = &extension;
    // The client was created with a 32-bit format, so 16 bits afterwards can only come from the
    // extension settings.
    rebuildPixelFormat(client.get());
    EXPECT_EQ(client->pixelFormat.bitsPerPixel, 16);
    EXPECT_FALSE(extension.formatPending);
}

TEST(RfbFrameBuffer, OperationsAtEveryPixelSizeStayInsideTheBuffer) {
    for (int bytes : {1, 2, 4}) {
        SCOPED_TRACE(bytes);
        RfbClientPtr client(createClient(bytes == 1 ? 8 : (bytes == 2 ? 5 : 8), bytes));
        client->width = 6;
        client->height = 4;
        ASSERT_TRUE(allocateFrameBuffer(client.get()));
        // Fills columns 1 to 3 of rows 1 and 2.
        defaultFillRectangle(client.get(), 1, 1, 3, 2, 0x0102A5B7);
        // The target covers columns 3 to 5 of rows 2 and 3. It overlaps the source at (3, 2) and
        // ends exactly on the buffer's last pixel, (5, 3).
        defaultCopyRectangle(client.get(), 1, 1, 3, 2, 3, 2);
        const Bytes row(static_cast<std::size_t>(2 * bytes), 0x11);
        defaultPutBitmap(client.get(), row.data(), 4, 0, 2, 1);
        // Rejected: outside the buffer on each side.
        defaultFillRectangle(client.get(), 5, 0, 2, 1, 0xFFFFFFFF);
        // Row 4 is the first one below the buffer, whose rows run from 0 to 3.
        defaultPutBitmap(client.get(), row.data(), 0, 4, 2, 1);
        // The target would need column 6 and row 4. Had the copy been clipped instead of refused,
        // (5, 3) would now hold the 0 from (0, 0).
        defaultCopyRectangle(client.get(), 0, 0, 2, 2, 5, 3);

        auto at = [&](int x, int y) {
            std::uint32_t v = 0;
            // Only the low bytes of v are filled on a little-endian machine, so the unused high
            // bytes stay 0 for the narrow formats.
            std::memcpy(&v, client->pixels + (y * 6 + x) * bytes, static_cast<std::size_t>(bytes));
            return v;
        };
        // The narrow formats keep the low bytes of the colour: 0xA5B7 in two bytes, 0xB7 in one.
        const std::uint32_t fill = bytes == 4 ? 0x0102A5B7u : (bytes == 2 ? 0xA5B7u : 0xB7u);
        EXPECT_EQ(at(1, 1), fill);
        EXPECT_EQ(at(3, 2), fill);
        EXPECT_EQ(at(5, 3), fill);
        EXPECT_EQ(at(0, 0), 0u);
        // Still the bitmap's bytes: the refused fill started on this pixel and left even the part
        // inside the buffer alone.
        EXPECT_EQ(at(5, 0), bytes == 4 ? 0x11111111u : (bytes == 2 ? 0x1111u : 0x11u));
        EXPECT_EQ(at(0, 3), 0u);
    }
}

TEST(RfbFrameBuffer, AllocationRefusesSizesBeyondTheLimits) {
    RfbClientPtr client(createClient(8, 4));
    // One above the largest side. With a height of 1 the area is tiny, so it is the side that is
    // refused.
    client->width = 16385;
    client->height = 1;
    EXPECT_FALSE(allocateFrameBuffer(client.get()));
    EXPECT_EQ(client->pixels, nullptr);
    // Width and height would hold this rectangle, but without a buffer nothing counts as inside.
    EXPECT_FALSE(rectInsideFrameBuffer(client.get(), 0, 0, 1, 1));
    client->width = 0;
    client->height = 0;
    // A size of zero is valid, and then only an empty rectangle fits.
    EXPECT_TRUE(allocateFrameBuffer(client.get()));
    EXPECT_TRUE(rectInsideFrameBuffer(client.get(), 0, 0, 0, 0));
    EXPECT_FALSE(rectInsideFrameBuffer(client.get(), 0, 0, 1, 1));
}

TEST(RfbKeyExchange, ModularPowerDoesNotOverflowSixtyFourBits) {
    // 2^64 mod (2^64 - 59) = 59.
    EXPECT_EQ(powerModulo(2, 64, 0xFFFFFFFFFFFFFFC5ull), 59u);
    // An exponent of 0 gives 1, while modulus 1 leaves 0 as the only possible remainder.
    EXPECT_EQ(powerModulo(5, 0, 7), 1u);
    EXPECT_EQ(powerModulo(5, 3, 1), 0u);
    std::uint64_t a = 0, b = 0;
    ASSERT_TRUE(randomPrivateValue(a));
    ASSERT_TRUE(randomPrivateValue(b));
    // Two draws in a row must differ, so a constant private value would show up here.
    EXPECT_NE(a, b);
    EXPECT_LT(a, 1ull << 31);
}
