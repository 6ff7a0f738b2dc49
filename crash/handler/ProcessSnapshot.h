#pragma once

#include "crash/HandlerProtocol.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace crash {

struct MemoryRegion {
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
};

struct ThreadState {
    pid_t id = 0;
    user_regs_struct registers{};
    user_fpregs_struct floatRegisters{};  // FXSAVE layout
    MemoryRegion stack;                   // from just below the stack pointer upwards
};

// One line of /proc/<pid>/maps.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool shared = false;
    std::uint64_t inode = 0;
    std::string path;  // empty for anonymous memory; "[stack]", "[vdso]", ...
};

// An ELF image loaded in the process.
struct Module {
    std::uint64_t base = 0;  // address of its ELF header
    std::uint64_t size = 0;  // up to the end of its last mapping
    std::string path;
    std::vector<std::uint8_t> buildId;  // empty when the image has none
};

// The machine the process ran on.
struct SystemDetails {
    std::uint32_t cpuVendor[3] = {};  // CPUID leaf 0: ebx, edx, ecx
    std::uint32_t cpuVersion = 0;     // CPUID leaf 1: eax (family, model, stepping)
    std::uint32_t cpuFeatures = 0;    // CPUID leaf 1: edx
    std::uint32_t cpuExtendedFeatures = 0;  // CPUID leaf 0x80000001: ecx
    int processors = 0;
    std::uint32_t kernelMajor = 0, kernelMinor = 0, kernelPatch = 0;
    std::string kernelDescription;  // "Linux <release> <version> <machine>"
};

SystemDetails describeSystem();

// What a minidump records of a crashed process, read from outside while its
// threads are stopped.
struct ProcessSnapshot {
    pid_t processId = 0;
    pid_t crashingThreadId = 0;
    int signal = 0;
    int signalCode = 0;
    std::uint64_t faultAddress = 0;  // for faults the kernel raised, else 0
    std::time_t crashTime = 0;
    SystemDetails system;
    std::vector<ThreadState> threads;
    std::vector<Mapping> mappings;
    std::vector<Module> modules;
    std::vector<MemoryRegion> codeAroundCrash;  // bytes around the crashing instruction
    // Raw /proc files (and /etc/os-release) kept as they are.
    std::string maps;
    std::string status;
    std::string cpuInfo;
    std::string commandLine;
    std::string auxv;
    std::string osRelease;
};

// Stops every thread of the process with ptrace, reads it, and lets the
// threads go again before returning. The crashing thread's registers come
// from the notice (where the signal interrupted it), the others' from ptrace.
// nullopt, with error set, when the process cannot be traced.
std::optional<ProcessSnapshot> captureProcess(pid_t pid, const CrashNotice& notice, std::string& error);

std::vector<Mapping> parseMaps(const std::string& text);

// Overwrites every copy of a secret in the copied memory with zeros: the
// process's stack holds its environment, where an access token may be.
// Secrets shorter than minSecretLength are left alone (wiping short byte
// strings would damage the stacks).
void eraseSecret(ProcessSnapshot& snapshot, const std::string& secret);
inline constexpr std::size_t minSecretLength = 8;

// Stack bytes copied per thread at most, and around the crashing instruction.
inline constexpr std::uint64_t maxStackBytes = 256 * 1024;
inline constexpr std::uint64_t redZoneBytes = 128;
inline constexpr std::uint64_t codeBytesAroundCrash = 256;

}  // namespace crash
