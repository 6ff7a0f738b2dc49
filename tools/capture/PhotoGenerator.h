#pragma once

// Generated pictures that encoders treat like photographs: a sky with clouds,
// a ridge line, textured ground, soft-edged trees and film grain. Smooth
// gradients with detail at every scale and no exact repeats, so JPEG, ZRLE
// and the palette-based encodings meet what they meet in a real photograph.
// The same size and seed always give the same picture.

#include <cstdint>
#include <vector>

struct Photo {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row
};

// Different seeds give different landscapes and light (day, evening, autumn).
Photo generatePhoto(int width, int height, unsigned seed);
