#pragma once

#include <cstdint>

// Encoding numbers of the rectangle header and of SetEncodings.
namespace encoding {

constexpr std::int32_t pseudo(std::uint32_t value) { return static_cast<std::int32_t>(value); }

inline constexpr std::int32_t raw = 0;
inline constexpr std::int32_t copyRect = 1;
inline constexpr std::int32_t rre = 2;
inline constexpr std::int32_t coRre = 4;
inline constexpr std::int32_t hextile = 5;
inline constexpr std::int32_t zlib = 6;
inline constexpr std::int32_t tight = 7;
inline constexpr std::int32_t zlibHex = 8;
inline constexpr std::int32_t ultra = 9;
inline constexpr std::int32_t zrle = 16;
inline constexpr std::int32_t zywrle = 17;
inline constexpr std::int32_t ultraZip = pseudo(0xFFFF0009);

inline constexpr std::int32_t compressionLevel0 = pseudo(0xFFFFFF00);
inline constexpr std::int32_t qualityLevel0 = pseudo(0xFFFFFFE0);
inline constexpr std::int32_t xCursor = pseudo(0xFFFFFF10);
inline constexpr std::int32_t richCursor = pseudo(0xFFFFFF11);
inline constexpr std::int32_t pointerPos = pseudo(0xFFFFFF18);
inline constexpr std::int32_t lastRect = pseudo(0xFFFFFF20);
inline constexpr std::int32_t newFbSize = pseudo(0xFFFFFF21);
inline constexpr std::int32_t keyboardLedState = pseudo(0xFFFE0000);
inline constexpr std::int32_t supportedMessages = pseudo(0xFFFE0001);
inline constexpr std::int32_t supportedEncodings = pseudo(0xFFFE0002);
inline constexpr std::int32_t serverIdentity = pseudo(0xFFFE0003);
inline constexpr std::int32_t xvp = pseudo(0xFFFFFECB);
inline constexpr std::int32_t updateCache = pseudo(0xFFFFFA00);
inline constexpr std::int32_t doubleEncoder = pseudo(0xFFFFFA04);

}  // namespace encoding
