#pragma once

#include <cstdint>
#include <filesystem>

// Writes 0x00RRGGBB pixels as an 8-bit RGB PNG file.
bool writePng(const std::filesystem::path& file, const std::uint32_t* pixels, int width, int height);
