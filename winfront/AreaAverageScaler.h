#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Shrinks a picture of 0xFFRRGGBB pixels by averaging, for each target
// pixel, the source area it covers, each source pixel weighted by the part
// of it inside. Below half size this is what a smooth filter must do: one
// that interpolates between neighbours skips whole source lines.
//
// Any rectangle of the target can be made alone and equals the same pixels
// of the whole target, so a change of the source costs only the target
// pixels it touches. The weights come from exact integer overlaps (with the
// source W x H and the target w x h, source pixel i spans [i*w, (i+1)*w) and
// target pixel t spans [t*W, (t+1)*W) on a common axis), each target pixel's
// set rounded to add up to 256, so that the sums need neither divisions
// nor more than one multiplication per source pixel.
class AreaAverageScaler {
public:
    // The sizes; each target side is at least 1 and at most the source's.
    // Cheap when they stay the same.
    void setGeometry(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);
    int targetWidth() const { return static_cast<int>(columns.size()); }
    int targetHeight() const { return static_cast<int>(rows.size()); }

    // Writes the target rectangle (x, y, w, h), which must lie inside the
    // target, to `out` (outStride pixels a row), reading the source
    // (sourceStride pixels a row).
    void scale(const std::uint32_t* source, std::size_t sourceStride, int x, int y, int w, int h,
               std::uint32_t* out, std::size_t outStride);

private:
    static constexpr int weightBits = 8;

    // The source pixels one target pixel covers and their weights (which
    // add up to 1 << weightBits).
    struct Span {
        int first = 0;
        int count = 0;
        std::size_t weights = 0;  // index of the first weight
    };
    static void makeSpans(int sourceLength, int targetLength, std::vector<Span>& spans,
                          std::vector<std::uint32_t>& weights);
    // The horizontal sums of one source row over the target columns
    // [x, x + w): the three channels packed 21 bits apart.
    void sumRow(const std::uint32_t* line, int x, int w, std::uint64_t* out) const;

    int sourceWidth = 0, sourceHeight = 0;
    std::vector<Span> columns, rows;
    std::vector<std::uint32_t> columnWeights, rowWeights;
    // One target row being summed (three channels a pixel), and the
    // horizontal sums of the source row being added and of the last source
    // row of the target row before (which the next one usually shares).
    std::vector<std::uint32_t> sums;
    std::vector<std::uint64_t> rowSums, sharedRowSums;
};
