#include "winfront/AreaAverageScaler.h"

#include <algorithm>

namespace {

// A pixel's channels 21 bits apart, so that one multiplication weighs all
// three: a weight of at most 256 times 255, summed over weights that add up
// to 256, stays below 1 << 21.
constexpr std::uint64_t spread(std::uint32_t p) {
    return (std::uint64_t(p & 0xFF0000u) << 26) | (std::uint64_t(p & 0xFF00u) << 13) | (p & 0xFFu);
}
constexpr std::uint32_t lane(std::uint64_t packed, int channel) {
    return static_cast<std::uint32_t>(packed >> (42 - 21 * channel) & 0x1FFFFF);
}

}  // namespace

void AreaAverageScaler::makeSpans(int sourceLength, int targetLength, std::vector<Span>& spans,
                                  std::vector<std::uint32_t>& weights) {
    spans.assign(static_cast<std::size_t>(targetLength), Span{});
    weights.clear();
    const std::int64_t S = sourceLength, T = targetLength, one = std::int64_t(1) << weightBits;
    for (std::int64_t t = 0; t < T; ++t) {
        // Target pixel t spans [t*S, (t+1)*S); source pixel i spans [i*T, (i+1)*T).
        const std::int64_t begin = t * S, end = begin + S;
        Span& span = spans[static_cast<std::size_t>(t)];
        span.first = static_cast<int>(begin / T);
        span.weights = weights.size();
        std::int64_t given = 0;
        std::size_t largest = weights.size();
        for (std::int64_t i = span.first; i * T < end && i < S; ++i) {
            const std::int64_t overlap = std::min(end, (i + 1) * T) - std::max(begin, i * T);
            const std::int64_t weight = (overlap * one + S / 2) / S;
            weights.push_back(static_cast<std::uint32_t>(weight));
            if (weights[largest] < weights.back()) largest = weights.size() - 1;
            given += weight;
            ++span.count;
        }
        // Rounding leaves the set a little off 256: the largest weight takes
        // the difference, so a plain area keeps its colour exactly.
        weights[largest] = static_cast<std::uint32_t>(std::int64_t(weights[largest]) + one - given);
    }
}

void AreaAverageScaler::setGeometry(int width, int height, int toWidth, int toHeight) {
    toWidth = std::clamp(toWidth, 1, std::max(width, 1));
    toHeight = std::clamp(toHeight, 1, std::max(height, 1));
    if (width == sourceWidth && height == sourceHeight && toWidth == targetWidth() && toHeight == targetHeight())
        return;
    sourceWidth = width;
    sourceHeight = height;
    makeSpans(width, toWidth, columns, columnWeights);
    makeSpans(height, toHeight, rows, rowWeights);
}

void AreaAverageScaler::sumRow(const std::uint32_t* line, int x, int w, std::uint64_t* out) const {
    for (int tx = x; tx < x + w; ++tx) {
        const Span& span = columns[static_cast<std::size_t>(tx)];
        const std::uint32_t* pixel = line + span.first;
        const std::uint32_t* weight = columnWeights.data() + span.weights;
        std::uint64_t sum = 0;
        for (int j = 0; j < span.count; ++j) sum += spread(pixel[j]) * weight[j];
        *out++ = sum;
    }
}

void AreaAverageScaler::scale(const std::uint32_t* source, std::size_t sourceStride, int x, int y, int w, int h,
                              std::uint32_t* out, std::size_t outStride) {
    if (w <= 0 || h <= 0) return;
    const auto width = static_cast<std::size_t>(w);
    sums.resize(width * 3);
    rowSums.resize(width);
    sharedRowSums.resize(width);
    int sharedRow = -1;  // the source row sharedRowSums holds
    for (int ty = y; ty < y + h; ++ty) {
        std::fill(sums.begin(), sums.end(), 0);
        const Span& span = rows[static_cast<std::size_t>(ty)];
        for (int k = 0; k < span.count; ++k) {
            const int sourceRow = span.first + k;
            const bool last = k == span.count - 1;
            std::uint64_t* horizontal = sharedRowSums.data();
            if (sourceRow != sharedRow) {
                // The last row is kept for the next target row.
                if (!last) horizontal = rowSums.data();
                sumRow(source + static_cast<std::size_t>(sourceRow) * sourceStride, x, w, horizontal);
                if (last) sharedRow = sourceRow;
            }
            const std::uint32_t rowWeight = rowWeights[span.weights + static_cast<std::size_t>(k)];
            std::uint32_t* sum = sums.data();
            for (std::size_t i = 0; i < width; ++i, sum += 3) {
                const std::uint64_t packed = horizontal[i];
                sum[0] += lane(packed, 0) * rowWeight;
                sum[1] += lane(packed, 1) * rowWeight;
                sum[2] += lane(packed, 2) * rowWeight;
            }
        }
        // Both sets of weights add up to 256: the sums are 16.16 fixed point.
        std::uint32_t* target = out + static_cast<std::size_t>(ty - y) * outStride;
        const std::uint32_t* sum = sums.data();
        constexpr std::uint32_t half = 1u << (2 * weightBits - 1);
        for (std::size_t i = 0; i < width; ++i, sum += 3)
            target[i] = 0xFF000000u | ((sum[0] + half) >> 16) << 16 | ((sum[1] + half) >> 16) << 8 |
                        ((sum[2] + half) >> 16);
    }
}
