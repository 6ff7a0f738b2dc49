#pragma once

// Constants of the minidump file layout (all fields little-endian, structures
// packed to four bytes) and of its Linux streams.

#include <cstdint>

namespace crash::minidump {

inline constexpr std::uint32_t signature = 0x504d444d;  // "MDMP"
inline constexpr std::uint32_t version = 0xa793;

inline constexpr std::uint32_t headerSize = 32;
inline constexpr std::uint32_t directoryEntrySize = 12;
inline constexpr std::uint32_t threadSize = 48;
inline constexpr std::uint32_t moduleSize = 108;
inline constexpr std::uint32_t memoryDescriptorSize = 16;
inline constexpr std::uint32_t exceptionStreamSize = 168;
inline constexpr std::uint32_t systemInfoSize = 56;
inline constexpr std::uint32_t miscInfoSize = 24;
inline constexpr std::uint32_t memoryInfoHeaderSize = 16;
inline constexpr std::uint32_t memoryInfoSize = 48;

enum StreamType : std::uint32_t {
    threadListStream = 3,
    moduleListStream = 4,
    memoryListStream = 5,
    exceptionStream = 6,
    systemInfoStream = 7,
    miscInfoStream = 15,
    memoryInfoListStream = 16,
    // Linux streams: the raw text (or bytes) of the named /proc files.
    linuxCpuInfoStream = 0x47670003,     // /proc/cpuinfo
    linuxProcStatusStream = 0x47670004,  // /proc/<pid>/status
    linuxLsbReleaseStream = 0x47670005,  // the distribution's release file
    linuxCommandLineStream = 0x47670006, // /proc/<pid>/cmdline
    linuxAuxvStream = 0x47670008,        // /proc/<pid>/auxv
    linuxMapsStream = 0x47670009,        // /proc/<pid>/maps
};

inline constexpr std::uint16_t processorArchitectureAmd64 = 9;
inline constexpr std::uint32_t platformLinux = 0x8201;
inline constexpr std::uint32_t miscInfoProcessId = 0x1;

// The x86-64 thread context: 1232 bytes, flags say which parts are valid.
inline constexpr std::uint32_t contextAmd64Size = 0x4d0;
inline constexpr std::uint32_t contextAmd64 = 0x00100000;
inline constexpr std::uint32_t contextControl = contextAmd64 | 0x1;  // rip, rsp, cs, ss, eflags
inline constexpr std::uint32_t contextInteger = contextAmd64 | 0x2;
inline constexpr std::uint32_t contextSegments = contextAmd64 | 0x4;
inline constexpr std::uint32_t contextFloatingPoint = contextAmd64 | 0x8;

// Code-view record of an ELF module: this signature, then the build id.
inline constexpr std::uint32_t codeViewElfBuildId = 0x4270454c;  // "BpEL"

// Memory information values.
inline constexpr std::uint32_t memCommit = 0x1000;
inline constexpr std::uint32_t memPrivate = 0x20000;
inline constexpr std::uint32_t memMapped = 0x40000;
inline constexpr std::uint32_t memImage = 0x1000000;
inline constexpr std::uint32_t pageNoAccess = 0x01;
inline constexpr std::uint32_t pageReadOnly = 0x02;
inline constexpr std::uint32_t pageReadWrite = 0x04;
inline constexpr std::uint32_t pageExecute = 0x10;
inline constexpr std::uint32_t pageExecuteRead = 0x20;
inline constexpr std::uint32_t pageExecuteReadWrite = 0x40;

}  // namespace crash::minidump
