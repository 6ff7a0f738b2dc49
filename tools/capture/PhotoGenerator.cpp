/*
 * Paints a landscape pixel by pixel from layered value noise. The seed picks one of three palettes
 * and, with different offsets added, gives skyline, clouds, hills, ground and grain separate
 * noise. Horizon, ridge and trees are worked out first; the pixel loop then reads them to choose
 * sky, hills or ground, lays trees over that and ends with vignette and grain. Changing a hash
 * argument or seed offset changes the picture for a given seed.
 */
#include "tools/capture/PhotoGenerator.h"

#include <algorithm>
#include <cmath>

namespace {

struct Colour {
    double r, g, b;
};

Colour mix(const Colour& a, const Colour& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Colour scale(const Colour& c, double f) { return {c.r * f, c.g * f, c.b * f}; }

// The edges may be given in falling order, which reverses the ramp: with edges 1.0 and 0.9, x =
// 0.95 gives 0.5 and x below 0.9 gives 1. Equal edges would divide by zero.
double smoothstep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

std::uint32_t hash(std::int32_t x, std::int32_t y, std::uint32_t seed) {
    std::uint32_t h = std::uint32_t(x) * 0x8da6b343u ^ std::uint32_t(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

// Value noise in [0, 1): random values on the integer lattice, smoothly
// interpolated between them.
double noise(double x, double y, std::uint32_t seed) {
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = std::int32_t(fx), iy = std::int32_t(fy);
    const double tx = x - fx, ty = y - fy;
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    // Keeps the upper 24 bits and divides by 2^24, so the largest value is 16777215/16777216 and
    // stays below 1.
    auto at = [&](std::int32_t dx, std::int32_t dy) { return double(hash(ix + dx, iy + dy, seed) >> 8) / 16777216.0; };
    const double top = at(0, 0) + (at(1, 0) - at(0, 0)) * sx;
    const double bottom = at(0, 1) + (at(1, 1) - at(0, 1)) * sx;
    return top + (bottom - top) * sy;
}

// Noise summed over octaves: coarse shapes with finer detail on top, the
// way natural scenes look at every scale.
double fractal(double x, double y, std::uint32_t seed, int octaves) {
    double sum = 0, amplitude = 0.5, total = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amplitude * noise(x, y, seed + std::uint32_t(i) * 101u);
        total += amplitude;
        // With a factor of exactly 2, the lattice lines of one octave would fall on those of the
        // next; 2.03 makes them drift apart.
        x *= 2.03;
        y *= 2.03;
        amplitude *= 0.5;
    }
    // Brings the sum back to [0, 1) for any octave count from 1 up; four octaves have a total of
    // 0.9375.
    return sum / total;
}

struct Light {
    Colour skyTop, skyHorizon, cloud, ridge, groundFar, groundNear, tree;
    double sunGlow;
};

Light lightFor(unsigned seed) {
    switch (seed % 3) {
    case 0:  // clear day
        return {{60, 115, 200}, {195, 215, 235}, {245, 245, 250}, {120, 140, 170},
                {95, 130, 60},  {55, 95, 35},    {30, 60, 30},    0.0};
    case 1:  // evening
        return {{35, 45, 105}, {250, 160, 90}, {235, 150, 130}, {80, 70, 100},
                {90, 75, 60},  {45, 40, 40},   {25, 25, 30},    1.0};
    default:  // autumn
        return {{105, 155, 215}, {225, 225, 230}, {240, 240, 240}, {140, 135, 150},
                {190, 140, 60},  {140, 70, 25},   {120, 45, 20},   0.3};
    }
}

struct Tree {
    double u, v, radius;
};

}  // namespace

Photo generatePhoto(int width, int height, unsigned seed) {
    Photo photo;
    photo.width = width;
    photo.height = height;
    // Both sizes must be at least 1. Each is widened before multiplying, so the product can't
    // overflow int.
    photo.pixels.resize(std::size_t(width) * std::size_t(height));
    const Light light = lightFor(seed);
    // Coordinates scale with the height, so that a wider picture shows more
    // of the landscape rather than a stretched one.
    const double unit = 1.0 / height;
    const double aspect = double(width) / height;

    std::vector<double> horizon(static_cast<std::size_t>(width)), ridge(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        const double u = x * unit;
        horizon[std::size_t(x)] = 0.5 + 0.12 * (fractal(u * 1.5, 0.5, seed + 11, 4) - 0.5);
        // The horizon lies between 0.44 and 0.56, and the ridge 0.05 to 0.30 above it. That gap
        // keeps the division by horizonV - ridge below from reaching zero.
        ridge[std::size_t(x)] = horizon[std::size_t(x)] - 0.05 - 0.25 * fractal(u * 2.2, 3.5, seed + 23, 6);
    }

    std::vector<Tree> trees;
    for (int i = 0; i < 14; ++i) {
        const double u = double(hash(i, 1, seed) % 10000) / 10000.0 * aspect;
        const double depth = double(hash(i, 2, seed) % 10000) / 10000.0;
        // Squaring favours small, distant trees: depth 0.5 gives radius 0.04, while depth 1 would
        // give 0.1.
        const double radius = 0.02 + 0.08 * depth * depth;
        const int column = std::clamp(int(u / unit), 0, width - 1);
        trees.push_back({u, horizon[std::size_t(column)] + depth * 0.35, radius});
    }
    const double sunU = aspect * (0.3 + 0.4 * double(hash(7, 7, seed) % 1000) / 1000.0), sunV = 0.35;

    for (int y = 0; y < height; ++y) {
        const double v = y * unit;
        for (int x = 0; x < width; ++x) {
            const double u = x * unit;
            const double horizonV = horizon[std::size_t(x)];
            Colour c;
            if (v < ridge[std::size_t(x)]) {
                c = mix(light.skyTop, light.skyHorizon, std::pow(v / horizonV, 0.8));
                const double glow = light.sunGlow * std::exp(-((u - sunU) * (u - sunU) + (v - sunV) * (v - sunV)) * 30);
                c = mix(c, {255, 230, 180}, std::min(1.0, glow));
                // Noise below 0.5 leaves clear sky. The larger factor on v makes clouds wider than
                // they are high.
                const double cloud = smoothstep(0.5, 0.75, fractal(u * 2.5, v * 7, seed + 31, 5));
                c = mix(c, scale(light.cloud, 0.85 + 0.3 * (v / horizonV)), cloud * 0.9);
            } else if (v < horizonV) {
                // Distant hills, paler towards the horizon (haze).
                const double t = (v - ridge[std::size_t(x)]) / (horizonV - ridge[std::size_t(x)]);
                const double texture = fractal(u * 12, v * 12, seed + 41, 4);
                // t runs from 0 at the ridge line to 1 at horizonV, so the share of skyHorizon
                // falls from 45 % to none.
                c = mix(scale(light.ridge, 0.8 + 0.4 * texture), light.skyHorizon, 0.45 * (1 - t));
            } else {
                const double depth = (v - horizonV) / (1.0 - horizonV + 1e-9);
                // Texture coarser towards the viewer, as on a receding field.
                const double texture = fractal(u * 18 / (0.3 + depth), v * 40 / (0.3 + depth), seed + 53, 5);
                c = scale(mix(light.groundFar, light.groundNear, depth), 0.7 + 0.6 * texture);
            }
            for (const Tree& tree : trees) {
                const double du = u - tree.u, dv = (v - tree.v) * 0.8;
                // Skips the costly noise for distant pixels. Wobble lowers the distance by at most
                // 0.15, so cover ends within 1.15 radii and the 1.4 limit cuts nothing visible.
                if (std::abs(du) > tree.radius * 1.4 || std::abs(dv) > tree.radius * 1.4) continue;
                const double wobble = 0.3 * (noise(u * 40, v * 40, seed + 67) - 0.5);
                const double distance = std::sqrt(du * du + dv * dv) / tree.radius + wobble;
                const double cover = smoothstep(1.0, 0.9, distance);
                if (cover <= 0) continue;
                const double leaves = fractal(u * 60, v * 60, seed + 71, 3);
                // Shades the crown from above: the factor on leaves is 1.2 at the top, where dv is
                // -radius, and 0.2 at the bottom.
                c = mix(c, scale(light.tree, 0.6 + 0.9 * leaves * (1.2 - 0.5 * (dv / tree.radius + 1))), cover);
            }
            // Vignetting and film grain.
            const double cu = u / aspect - 0.5, cv = v - 0.5;
            c = scale(c, 1.0 - 0.35 * (cu * cu + cv * cv));
            const std::uint32_t grain = hash(x, y, seed + 97);
            const auto channel = [&](double value, int shift) {
                // Adds -3 to +3, from different hash bits for each channel. The clamp matters
                // because bright clouds or grain can pass 255, which would spill into the
                // neighbouring channel when packed.
                const int noisy = int(value) + int((grain >> shift) % 7) - 3;
                return std::uint32_t(std::clamp(noisy, 0, 255));
            };
            photo.pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] =
                (channel(c.r, 0) << 16) | (channel(c.g, 8) << 8) | channel(c.b, 16);
        }
    }
    return photo;
}
