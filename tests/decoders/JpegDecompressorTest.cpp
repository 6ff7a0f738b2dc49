// The connection's JPEG decompressor keeps its image memory from one image
// to the next. Images of changing sizes, subsampling and colour must still
// come out exactly as TurboJPEG decodes them, in every layout and at any row
// pitch, and a progressive image of too many scans must be refused without
// spoiling the images after it.

#include "rfb/decoders/JpegDecompressor.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Layout = JpegDecompressor::Layout;

struct Picture {
    int width, height;
    bool colour;
    int chromaFactor;  // 1: full chroma, 2: both directions halved
    int refinements;   // progressive with this many refinement scans per coefficient; -1: baseline
};

// Compresses a smooth picture with some edges in it. A progressive picture
// of one component has a scan for DC and 1 + refinements scans for each of
// the 63 AC coefficients.
Bytes compress(const Picture& p) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = p.colour ? 3 : 1;
    cinfo.in_color_space = p.colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (p.colour) {
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = p.chromaFactor;
        cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    }
    std::vector<jpeg_scan_info> scans;
    if (p.refinements >= 0) {
        scans.push_back({1, {0}, 0, 0, 0, 0});
        for (int k = 1; k < 64; ++k) {
            scans.push_back({1, {0}, k, k, 0, p.refinements});
            for (int a = p.refinements; a > 0; --a) scans.push_back({1, {0}, k, k, a, a - 1});
        }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    const int components = cinfo.input_components;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(p.width * components));
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < components; ++c)
                row[static_cast<std::size_t>(x * components + c)] =
                    static_cast<JSAMPLE>(((x * (3 + c) + y * (5 - c)) & 0xFF) ^ ((x / 9 + y / 7) % 2 ? 0x80 : 0));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes jpeg(out, out + size);
    std::free(out);
    return jpeg;
}

int turboFormat(Layout layout) {
    switch (layout) {
    case Layout::rgb: return TJPF_RGB;
    case Layout::rgba: return TJPF_RGBA;
    case Layout::bgra: return TJPF_BGRA;
    case Layout::abgr: return TJPF_ABGR;
    case Layout::argb: return TJPF_ARGB;
    }
    return TJPF_RGB;
}

constexpr std::uint8_t untouched = 0xA5;

// Decodes with TurboJPEG and with the decompressor into rows with room
// behind them; both must agree and leave that room alone.
void expectSameAsTurboJpeg(JpegDecompressor& decompressor, const Picture& p, Layout layout) {
    const Bytes jpeg = compress(p);
    const std::size_t pixelSize = layout == Layout::rgb ? 3 : 4;
    const std::size_t pitch = static_cast<std::size_t>(p.width) * pixelSize + 24;
    Bytes expected(pitch * static_cast<std::size_t>(p.height), untouched);
    tjhandle turbo = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(turbo, jpeg.data(), jpeg.size(), expected.data(), p.width, static_cast<int>(pitch),
                            p.height, turboFormat(layout), 0),
              0);
    tjDestroy(turbo);

    Bytes ours(expected.size(), untouched);
    ASSERT_TRUE(decompressor.decompress(jpeg.data(), jpeg.size(), p.width, p.height, ours.data(), pitch, layout));
    EXPECT_EQ(ours, expected) << p.width << "x" << p.height;
}

TEST(JpegDecompressor, ImagesOfChangingKindsComeOutAsTurboJpegDecodesThem) {
    auto decompressor = JpegDecompressor::create();
    ASSERT_TRUE(decompressor);
    // Growing, shrinking and growing again: the reused memory must never
    // carry one image into the next.
    const Picture pictures[] = {
        {8, 8, true, 2, -1},     {300, 170, true, 2, -1}, {16, 16, true, 1, -1}, {333, 77, true, 1, -1},
        {61, 43, false, 1, -1},  {300, 170, true, 2, -1}, {640, 360, true, 2, -1}, {97, 130, false, 1, 2},
        {640, 360, true, 1, -1},
    };
    for (const Layout layout : {Layout::rgb, Layout::rgba, Layout::bgra, Layout::abgr, Layout::argb})
        for (const Picture& p : pictures) expectSameAsTurboJpeg(*decompressor, p, layout);
}

TEST(JpegDecompressor, RefusesImagesOfAnotherSizeOrOfTooManyScansAndGoesOn) {
    auto decompressor = JpegDecompressor::create();
    ASSERT_TRUE(decompressor);
    const Picture normal{40, 24, true, 2, -1};
    struct Case {
        const char* name;
        Picture picture;
        int width, height;  // the rectangle's
        bool decoded;
    };
    const Case cases[] = {
        {"442 scans", {24, 16, false, 1, 6}, 24, 16, true},
        {"505 scans", {24, 16, false, 1, 7}, 24, 16, false},
        {"narrower than the rectangle", normal, 41, 24, false},
        {"taller than the rectangle", normal, 40, 23, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes jpeg = compress(c.picture);
        Bytes out(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4, untouched);
        EXPECT_EQ(decompressor->decompress(jpeg.data(), jpeg.size(), c.width, c.height, out.data(),
                                           static_cast<std::size_t>(c.width) * 4, Layout::rgba),
                  c.decoded);
        // Whatever happened, the next image decodes exactly.
        expectSameAsTurboJpeg(*decompressor, normal, Layout::bgra);
    }
}

}  // namespace
