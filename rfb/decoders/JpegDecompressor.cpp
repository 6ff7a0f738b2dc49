#include "rfb/decoders/JpegDecompressor.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>  // jpeglib.h uses FILE
#include <cstdlib>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// A progressive image needs one pass over its coefficients per scan; a
// stream of thousands of tiny scans would keep the session thread busy for
// minutes on a few kilobytes.
constexpr int scanLimit = 500;

constexpr std::size_t alignment = 64;
// The library's vector routines may touch whole vectors past a row's last
// sample, so rows of its own buffers end on a generous multiple.
constexpr std::size_t rowRounding = 128;
// No image of a rectangle comes near this; a request above it is a size
// computation gone wrong.
constexpr std::size_t largestRequest = std::size_t{1} << 31;

// Rows handed to the library in one call.
constexpr JDIMENSION rowsPerRead = 16;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Memory of one image: taken from one block that is reused for every image.
// An image that needs more gets further blocks while it decodes; when it
// ends they are freed and the block grows to the power of two above what the
// image needed, so that the next images of about that size fit without
// allocating.
class ImageArena {
public:
    ImageArena() = default;
    ImageArena(const ImageArena&) = delete;
    ImageArena& operator=(const ImageArena&) = delete;
    ~ImageArena() {
        freeOverflow();
        std::free(block_);
    }

    // Null when the memory cannot be had.
    void* take(std::size_t size) {
        if (size > largestRequest) return nullptr;
        size = roundUp(std::max<std::size_t>(size, 1), alignment);
        needed_ += size;
        if (size <= capacity_ - used_) {
            void* piece = block_ + used_;
            used_ += size;
            return piece;
        }
        // The link to the next extra block sits in front of the piece.
        auto* extra = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, alignment + size));
        if (!extra) return nullptr;
        *reinterpret_cast<std::uint8_t**>(extra) = overflow_;
        overflow_ = extra;
        return extra + alignment;
    }

    // The image has ended: everything taken is free again.
    void reset() {
        if (overflow_) {
            freeOverflow();
            std::free(block_);
            const std::size_t capacity = std::bit_ceil(needed_);
            block_ = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, capacity));
            capacity_ = block_ ? capacity : 0;
        }
        used_ = 0;
        needed_ = 0;
    }

private:
    void freeOverflow() {
        while (overflow_) {
            std::uint8_t* next = *reinterpret_cast<std::uint8_t**>(overflow_);
            std::free(overflow_);
            overflow_ = next;
        }
    }

    std::uint8_t* block_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t needed_ = 0;  // by the current image, extra blocks included
    std::uint8_t* overflow_ = nullptr;
};

J_COLOR_SPACE colourSpace(JpegDecompressor::Layout layout) {
    switch (layout) {
    case JpegDecompressor::Layout::rgb: return JCS_EXT_RGB;
    case JpegDecompressor::Layout::rgba: return JCS_EXT_RGBA;
    case JpegDecompressor::Layout::bgra: return JCS_EXT_BGRA;
    case JpegDecompressor::Layout::abgr: return JCS_EXT_ABGR;
    case JpegDecompressor::Layout::argb: return JCS_EXT_ARGB;
    }
    return JCS_EXT_RGB;
}

}  // namespace

struct JpegDecompressor::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { jpeg_destroy_decompress(&cinfo); }

    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    // Where a library error returns to: the library ends every error here.
    std::jmp_buf failure{};
    ImageArena arena;
    // The library's own memory methods: they keep the permanent pool and
    // free what the library allocated itself.
    jpeg_memory_mgr library{};
};

namespace {

JpegDecompressor::State& stateOf(j_common_ptr cinfo) { return *static_cast<JpegDecompressor::State*>(cinfo->client_data); }

[[noreturn]] void fail(j_common_ptr cinfo) { std::longjmp(stateOf(cinfo).failure, 1); }

void quiet(j_common_ptr) {}

void limitScans(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > scanLimit) ERREXIT(cinfo, JERR_NOT_COMPILED);
}

void* take(j_common_ptr cinfo, std::size_t size) {
    void* piece = stateOf(cinfo).arena.take(size);
    if (!piece) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    return piece;
}

void* allocSmall(j_common_ptr cinfo, int pool, std::size_t size) {
    if (pool != JPOOL_IMAGE) return stateOf(cinfo).library.alloc_small(cinfo, pool, size);
    return take(cinfo, size);
}

void* allocLarge(j_common_ptr cinfo, int pool, std::size_t size) {
    if (pool != JPOOL_IMAGE) return stateOf(cinfo).library.alloc_large(cinfo, pool, size);
    return take(cinfo, size);
}

// Rows of `rowBytes` (rounded up) behind an array of pointers to them.
template <typename Row>
Row* rowArray(j_common_ptr cinfo, std::size_t rowBytes, JDIMENSION rows) {
    const std::size_t pitch = roundUp(rowBytes, rowRounding);
    if (rows == 0 || pitch > largestRequest / rows) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    auto* pointers = static_cast<Row*>(take(cinfo, rows * sizeof(Row)));
    auto* data = static_cast<std::uint8_t*>(take(cinfo, pitch * rows));
    for (JDIMENSION i = 0; i < rows; ++i) pointers[i] = reinterpret_cast<Row>(data + i * pitch);
    return pointers;
}

JSAMPARRAY allocSampleRows(j_common_ptr cinfo, int pool, JDIMENSION samplesPerRow, JDIMENSION rows) {
    if (pool != JPOOL_IMAGE) return stateOf(cinfo).library.alloc_sarray(cinfo, pool, samplesPerRow, rows);
    return rowArray<JSAMPROW>(cinfo, std::size_t{samplesPerRow} * sizeof(JSAMPLE), rows);
}

JBLOCKARRAY allocBlockRows(j_common_ptr cinfo, int pool, JDIMENSION blocksPerRow, JDIMENSION rows) {
    if (pool != JPOOL_IMAGE) return stateOf(cinfo).library.alloc_barray(cinfo, pool, blocksPerRow, rows);
    return rowArray<JBLOCKROW>(cinfo, std::size_t{blocksPerRow} * sizeof(JBLOCK), rows);
}

void freePool(j_common_ptr cinfo, int pool) {
    JpegDecompressor::State& state = stateOf(cinfo);
    state.library.free_pool(cinfo, pool);
    if (pool == JPOOL_IMAGE) state.arena.reset();
}

}  // namespace

std::unique_ptr<JpegDecompressor> JpegDecompressor::create() {
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (!state) return nullptr;
    State& s = *state;
    s.cinfo.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = fail;
    s.errors.output_message = quiet;
    s.cinfo.client_data = &s;
    if (setjmp(s.failure)) return nullptr;
    jpeg_create_decompress(&s.cinfo);

    s.library = *s.cinfo.mem;
    s.cinfo.mem->alloc_small = allocSmall;
    s.cinfo.mem->alloc_large = allocLarge;
    s.cinfo.mem->alloc_sarray = allocSampleRows;
    s.cinfo.mem->alloc_barray = allocBlockRows;
    s.cinfo.mem->free_pool = freePool;
    s.progress.progress_monitor = limitScans;
    s.cinfo.progress = &s.progress;
    return std::unique_ptr<JpegDecompressor>(new (std::nothrow) JpegDecompressor(std::move(state)));
}

JpegDecompressor::JpegDecompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}

JpegDecompressor::~JpegDecompressor() = default;

bool JpegDecompressor::decompress(const std::uint8_t* data, std::size_t length, int width, int height,
                                  std::uint8_t* out, std::size_t pitch, Layout layout) {
    jpeg_decompress_struct* const cinfo = &state_->cinfo;
    // Only plain values live in this frame, so nothing is skipped when the
    // library returns here through the jump.
    if (setjmp(state_->failure)) {
        jpeg_abort_decompress(cinfo);
        return false;
    }
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(length));
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->image_width != static_cast<JDIMENSION>(width) || cinfo->image_height != static_cast<JDIMENSION>(height)) {
        jpeg_abort_decompress(cinfo);
        return false;
    }
    cinfo->out_color_space = colourSpace(layout);
    jpeg_start_decompress(cinfo);
    JSAMPROW rows[rowsPerRead];
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION first = cinfo->output_scanline;
        const JDIMENSION count = std::min(rowsPerRead, cinfo->output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = out + (first + i) * pitch;
        // A memory source never suspends; no progress would mean no end.
        if (jpeg_read_scanlines(cinfo, rows, count) == 0) {
            jpeg_abort_decompress(cinfo);
            return false;
        }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}
