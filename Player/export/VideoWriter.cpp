#include "Player/export/VideoWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

// Choice of encoding, measured with the export benchmark on 1080p
// desktop-like pictures (paragraphs of text with some lines in colour, flat
// areas, gradients, a photo-like area) on the two-core build machine:
// - 4:4:4 colour by default. 4:2:0 halves the chroma both ways, and a
//   one-pixel coloured stroke then keeps its brightness but loses most of
//   its colour: even losslessly coded, such a picture came back at 37 dB
//   PSNR (black text alone 44.7 dB, a page of mostly coloured text 33 dB),
//   against 54 dB in 4:4:4 and 53 dB at crf 20. 4:4:4 (H.264's High 4:4:4
//   profile) plays in VLC, mpv and FFmpeg-based players but not in some
//   browsers and hardware decoders: subsampledChroma trades the colour of
//   thin text for those.
// - crf 16: 53 dB at crf 20 on a desktop picture, but a recorded demo
//   desktop of 16-bit colour came back at 39.5 dB there and 40+ at 16;
//   the file grows by about a quarter, the speed stays.
// - preset "ultrafast": a frame where little changed is mostly skipped
//   blocks, and its cost is then x264's analysis of every block, which the
//   slower presets multiply. On a lightly loaded machine "ultrafast" did
//   185 frames a second with a few rectangles changed and 255 repeated
//   (4:2:0: 250 and 375), "veryfast" 107 and 145 at 47 dB and a file 2.4
//   times smaller; the recording's decoding needs the same two cores.
// - x264's own thread count (frame threads, 1.5 a core).
// - BT.709 coefficients, limited range, and the stream says so: players
//   assume BT.709 for HD video that says nothing, so even those that ignore
//   the tags show the right colours.
// - a keyframe every ten seconds, so that players seek quickly in long
//   recordings without paying for many full pictures of a still screen.
namespace {

// Pictures are compared and converted in bands of this many rows (a row of
// H.264 macroblocks): only bands that changed since the previous picture
// pay the conversion.
constexpr int kBandRows = 16;

std::string ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int roundUpToEven(int n) { return n + (n & 1); }

// Converts 0x00RRGGBB pictures of one size to the frame's format at another
// (or the same) size; made again when a size changes.
class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { sws_freeContext(context); }

    SwsContext* get(int width, int height, int targetWidth, int targetHeight, AVPixelFormat target) {
        if (context && width == sizes[0] && height == sizes[1] && targetWidth == sizes[2] && targetHeight == sizes[3])
            return context;
        sws_freeContext(context);
        context = sws_getContext(width, height, AV_PIX_FMT_0RGB32, targetWidth, targetHeight, target, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
        if (context) {
            // Full-range RGB in, limited-range BT.709 out, as the stream is tagged.
            const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
            sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        }
        sizes[0] = width, sizes[1] = height, sizes[2] = targetWidth, sizes[3] = targetHeight;
        return context;
    }

private:
    SwsContext* context = nullptr;
    int sizes[4] = {};
};

// How many pixels of a plane cover `size` pixels of the picture.
int planeSize(int size, int shift) { return -((-size) >> shift); }

int chromaShift(const AVFrame* frame) { return frame->format == AV_PIX_FMT_YUV420P ? 1 : 0; }

std::uint8_t* planeAt(AVFrame* frame, int plane, int x, int y) {
    const int shift = plane == 0 ? 0 : chromaShift(frame);
    return frame->data[plane] + static_cast<std::ptrdiff_t>(y >> shift) * frame->linesize[plane] + (x >> shift);
}

// Converts rows of a picture into the frame at (x, y), an even place.
void convertInto(SwsContext* converter, const std::uint32_t* pixels, int stride, int rows, AVFrame* frame, int x,
                 int y) {
    const std::uint8_t* source[1] = {reinterpret_cast<const std::uint8_t*>(pixels)};
    const int sourceStride[1] = {stride * 4};
    std::uint8_t* target[3] = {planeAt(frame, 0, x, y), planeAt(frame, 1, x, y), planeAt(frame, 2, x, y)};
    sws_scale(converter, source, sourceStride, 0, rows, target, frame->linesize);
}

// A picture of odd width or height placed at (x, y) leaves a column or row
// of the frame uncovered where a plane has full resolution; it repeats the
// picture's last, so the padding is invisible (4:2:0 chroma already covers
// it: its last sample takes the odd column or row alone).
void repeatLastColumnAndRow(AVFrame* frame, int x, int y, int width, int height) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : chromaShift(frame);
        const int left = x >> shift, top = y >> shift;
        const int covered = planeSize(width, shift), coveredRows = planeSize(height, shift);
        const bool column = planeSize(width + 1, shift) > covered && x + width < frame->width;
        const bool row = planeSize(height + 1, shift) > coveredRows && y + height < frame->height;
        const int lineSize = frame->linesize[plane];
        std::uint8_t* origin = frame->data[plane] + static_cast<std::ptrdiff_t>(top) * lineSize + left;
        if (column)
            for (int r = 0; r < coveredRows; ++r) origin[r * lineSize + covered] = origin[r * lineSize + covered - 1];
        if (row)
            std::memcpy(origin + static_cast<std::ptrdiff_t>(coveredRows) * lineSize,
                        origin + static_cast<std::ptrdiff_t>(coveredRows - 1) * lineSize,
                        static_cast<std::size_t>(covered + (column ? 1 : 0)));
    }
}

void fillBlack(AVFrame* frame) {
    // Limited-range black: Y 16, neutral chroma.
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : chromaShift(frame);
        for (int y = 0; y < planeSize(frame->height, shift); ++y)
            std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane],
                        plane == 0 ? 16 : 128, static_cast<std::size_t>(planeSize(frame->width, shift)));
    }
}

bool sameRows(const std::uint32_t* pixels, int stride, const std::uint32_t* kept, int width, int rows) {
    for (int r = 0; r < rows; ++r)
        if (std::memcmp(pixels + static_cast<std::ptrdiff_t>(r) * stride, kept + static_cast<std::ptrdiff_t>(r) * width,
                        static_cast<std::size_t>(width) * 4) != 0)
            return false;
    return true;
}

}  // namespace

struct VideoWriter::Encoder {
    VideoSettings settings;
    const AVCodec* codec = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* context = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;
    // Where the last picture went in the frame (its letterbox).
    int placedX = 0, placedY = 0, placedWidth = 0, placedHeight = 0;
    // A picture at its own size goes band by band (a full band, the
    // shorter last one); another size is scaled whole.
    Converter band, lastBand, scaled;
    // The last picture at its own size, when the frame holds it: the bands
    // a new picture shares with it are converted already.
    std::vector<std::uint32_t> previous;
    bool previousInFrame = false;

    ~Encoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
        if (format) {
            avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Converts the bands of the picture that differ from the previous one.
    bool convertChangedBands(const std::uint32_t* pixels, int width, int height, int stride) {
        const bool comparable = previousInFrame && previous.size() == static_cast<std::size_t>(width) * height;
        previous.resize(static_cast<std::size_t>(width) * height);
        previousInFrame = false;
        for (int top = 0; top < height; top += kBandRows) {
            const int rows = std::min(kBandRows, height - top);
            const std::uint32_t* source = pixels + static_cast<std::ptrdiff_t>(top) * stride;
            std::uint32_t* kept = previous.data() + static_cast<std::ptrdiff_t>(top) * width;
            if (comparable && sameRows(source, stride, kept, width, rows)) continue;
            SwsContext* converter = (rows == kBandRows ? band : lastBand).get(width, rows, width, rows, context->pix_fmt);
            if (!converter) return false;
            for (int r = 0; r < rows; ++r)
                std::memcpy(kept + static_cast<std::ptrdiff_t>(r) * width, source + static_cast<std::ptrdiff_t>(r) * stride,
                            static_cast<std::size_t>(width) * 4);
            convertInto(converter, source, stride, rows, frame, placedX, placedY + top);
        }
        previousInFrame = true;
        return true;
    }
};

VideoWriter::VideoWriter() = default;

VideoWriter::~VideoWriter() {
    const bool opened = encoder && encoder->format;
    encoder.reset();
    if (opened && !finished) {
        std::error_code ignored;
        std::filesystem::remove(fileName, ignored);
    }
}

int VideoWriter::videoWidth() const { return encoder && encoder->context ? encoder->context->width : 0; }
int VideoWriter::videoHeight() const { return encoder && encoder->context ? encoder->context->height : 0; }

bool VideoWriter::fail(std::string text) {
    if (failureText.empty()) failureText = std::move(text);
    return false;
}

bool VideoWriter::open(const std::filesystem::path& file, const VideoSettings& settings) {
    if (encoder) return fail("the video writer was already opened");
    if (settings.framesPerSecond < 1 || settings.framesPerSecond > 1000)
        return fail("frame rate " + std::to_string(settings.framesPerSecond) + " is outside 1 to 1000");
    encoder = std::make_unique<Encoder>();
    encoder->settings = settings;
    // FFmpeg's and x264's notes (settings, statistics) would break into the
    // export's progress line; errors reach failure() anyway.
    av_log_set_level(AV_LOG_ERROR);
    encoder->codec = avcodec_find_encoder_by_name("libx264");
    if (!encoder->codec) return fail("this system's FFmpeg has no H.264 encoder (libx264)");

    if (avformat_alloc_output_context2(&encoder->format, nullptr, "mp4", nullptr) < 0 || !encoder->format)
        return fail("this system's FFmpeg cannot write MP4 files");
    // "file:" first: FFmpeg would take a name such as "pipe:1" or
    // "http://..." for another kind of output.
    const std::string url = "file:" + file.string();
    if (const int result = avio_open(&encoder->format->pb, url.c_str(), AVIO_FLAG_WRITE); result < 0)
        return fail("cannot create " + file.string() + ": " + ffmpegError(result));
    fileName = file;
    return true;
}

bool VideoWriter::startEncoder(int width, int height) {
    Encoder& e = *encoder;
    const int fps = e.settings.framesPerSecond;
    e.context = avcodec_alloc_context3(e.codec);
    if (!e.context) return fail("out of memory for the encoder");
    e.context->width = roundUpToEven(width);
    e.context->height = roundUpToEven(height);
    e.context->pix_fmt = e.settings.subsampledChroma ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    e.context->time_base = AVRational{1, fps};
    e.context->framerate = AVRational{fps, 1};
    e.context->gop_size = 10 * fps;
    e.context->colorspace = AVCOL_SPC_BT709;
    e.context->color_primaries = AVCOL_PRI_BT709;
    e.context->color_trc = AVCOL_TRC_BT709;
    e.context->color_range = AVCOL_RANGE_MPEG;
    if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", e.settings.preset.c_str(), 0);
    if (!e.settings.tune.empty()) av_dict_set(&options, "tune", e.settings.tune.c_str(), 0);
    av_dict_set_int(&options, "crf", e.settings.crf, 0);
    const int opened = avcodec_open2(e.context, e.codec, &options);
    av_dict_free(&options);
    if (opened < 0)
        return fail("cannot start the H.264 encoder for " + std::to_string(width) + "x" + std::to_string(height) +
                    ": " + ffmpegError(opened));

    e.stream = avformat_new_stream(e.format, nullptr);
    if (!e.stream) return fail("out of memory for the video stream");
    e.stream->time_base = e.context->time_base;
    e.stream->avg_frame_rate = e.context->framerate;
    if (const int result = avcodec_parameters_from_context(e.stream->codecpar, e.context); result < 0)
        return fail("cannot describe the video stream: " + ffmpegError(result));
    if (const int result = avformat_write_header(e.format, nullptr); result < 0)
        return fail("cannot write the start of " + fileName.string() + ": " + ffmpegError(result));
    e.headerWritten = true;

    e.frame = av_frame_alloc();
    e.packet = av_packet_alloc();
    if (!e.frame || !e.packet) return fail("out of memory for the video frames");
    e.frame->format = e.context->pix_fmt;
    e.frame->width = e.context->width;
    e.frame->height = e.context->height;
    e.frame->colorspace = e.context->colorspace;
    e.frame->color_range = e.context->color_range;
    if (const int result = av_frame_get_buffer(e.frame, 0); result < 0)
        return fail("out of memory for the video frames: " + ffmpegError(result));
    fillBlack(e.frame);
    return true;
}

bool VideoWriter::writeFrame(const std::uint32_t* pixels, int width, int height, int stride) {
    if (!failureText.empty()) return false;
    if (!encoder || !encoder->format || finished) return fail("the video file is not open");
    if (!pixels || width <= 0 || height <= 0 || stride < width)
        return fail("a picture of " + std::to_string(width) + "x" + std::to_string(height) + " (stride " +
                    std::to_string(stride) + ") cannot be written");
    if (!encoder->context && !startEncoder(width, height)) return false;
    Encoder& e = *encoder;
    AVFrame* frame = e.frame;
    if (const int result = av_frame_make_writable(frame); result < 0)
        return fail("out of memory for the video frames: " + ffmpegError(result));

    // The letterbox: the whole picture, scaled down if it does not fit (the
    // first picture's odd size fits in its own padded frame), at even
    // coordinates so that the chroma planes line up.
    const double scale = std::min({1.0, double(frame->width) / width, double(frame->height) / height});
    const int placedWidth = std::clamp(static_cast<int>(width * scale + 0.5), 1, frame->width);
    const int placedHeight = std::clamp(static_cast<int>(height * scale + 0.5), 1, frame->height);
    const int x = ((frame->width - placedWidth) / 2) & ~1;
    const int y = ((frame->height - placedHeight) / 2) & ~1;
    if (x != e.placedX || y != e.placedY || placedWidth != e.placedWidth || placedHeight != e.placedHeight) {
        if (e.placedWidth != 0) fillBlack(frame);
        e.placedX = x;
        e.placedY = y;
        e.placedWidth = placedWidth;
        e.placedHeight = placedHeight;
        e.previousInFrame = false;
    }

    if (placedWidth == width && placedHeight == height) {
        if (!e.convertChangedBands(pixels, width, height, stride))
            return fail("cannot convert pictures of " + std::to_string(width) + "x" + std::to_string(height));
    } else {
        SwsContext* converter = e.scaled.get(width, height, placedWidth, placedHeight, e.context->pix_fmt);
        if (!converter)
            return fail("cannot convert pictures of " + std::to_string(width) + "x" + std::to_string(height));
        convertInto(converter, pixels, stride, height, frame, x, y);
        e.previousInFrame = false;
    }
    repeatLastColumnAndRow(frame, x, y, placedWidth, placedHeight);
    return encode(false);
}

bool VideoWriter::repeatFrame() {
    if (!failureText.empty()) return false;
    if (!encoder || !encoder->frame || finished) return fail("there is no previous frame to repeat");
    return encode(false);
}

bool VideoWriter::encode(bool flush) {
    Encoder& e = *encoder;
    if (!flush) e.frame->pts = frames;
    if (const int result = avcodec_send_frame(e.context, flush ? nullptr : e.frame); result < 0)
        return fail("the H.264 encoder refused a frame: " + ffmpegError(result));
    if (!flush) ++frames;
    for (;;) {
        const int received = avcodec_receive_packet(e.context, e.packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
        if (received < 0) return fail("the H.264 encoder failed: " + ffmpegError(received));
        av_packet_rescale_ts(e.packet, e.context->time_base, e.stream->time_base);
        e.packet->stream_index = e.stream->index;
        // Takes the packet's data and leaves it empty.
        if (const int result = av_interleaved_write_frame(e.format, e.packet); result < 0)
            return fail("cannot write to " + fileName.string() + ": " + ffmpegError(result));
    }
}

bool VideoWriter::finish() {
    if (!failureText.empty()) return false;
    if (!encoder || !encoder->format || finished) return fail("the video file is not open");
    if (!encoder->headerWritten) return fail("there was no picture to write");
    if (!encode(true)) return false;
    Encoder& e = *encoder;
    if (const int result = av_write_trailer(e.format); result < 0)
        return fail("cannot complete " + fileName.string() + ": " + ffmpegError(result));
    // A failed write (a full disk) may show only here.
    const int ioError = e.format->pb->error;
    const int closed = avio_closep(&e.format->pb);
    if (ioError < 0 || closed < 0)
        return fail("cannot write to " + fileName.string() + ": " + ffmpegError(ioError < 0 ? ioError : closed));
    finished = true;
    return true;
}
