/*
 * Copies the state of a crashed process from outside into one ProcessSnapshot. captureProcess
 * drives the work: it stops the threads with ptrace, reads the /proc files, copies registers and
 * stacks, then the code around the crash, and finally looks for ELF images. The mappings have to
 * be parsed before any memory is read, because stacks, code and modules are all located through
 * them. The threads stay stopped until captureProcess returns, so that registers, mappings and
 * memory fit together. A failed read leaves a field empty or shorter, while a process without a
 * single traceable thread fails the whole capture.
 */
#include "crash/handler/ProcessSnapshot.h"

#include <algorithm>
#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/ucontext.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crash {

namespace {

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The numeric names under /proc/<pid>/task are the thread ids; "." and ".." convert to 0 and are
// dropped. The result is empty when the process is already gone.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return threads;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (tid > 0 && *end == '\0') threads.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(dir);
    return threads;
}

// Keeps every thread of a process stopped under ptrace for its lifetime.
class StoppedThreads {
public:
    explicit StoppedThreads(pid_t pid) {
        // Threads may start while others are being stopped: go over the list
        // until it holds no thread that is not stopped yet.
        for (int pass = 0; pass < 8; ++pass) {
            bool added = false;
            for (const pid_t tid : threadsOf(pid)) {
                // Attaching again to a thread we already trace would fail with EPERM, which stop()
                // would then record as an error.
                if (std::any_of(stopped.begin(), stopped.end(), [tid](const Stopped& s) { return s.tid == tid; }))
                    continue;
                if (stop(tid)) added = true;
            }
            // A pass that stops nothing new ends the search. With three threads and no newcomers,
            // the first pass stops three and the second finds them all known. The limit of 8
            // passes bounds the time spent on a process that keeps starting threads.
            if (!added) break;
        }
    }
    // Detaching resumes each thread and delivers the saved signal, or none when it is 0. The
    // kernel accepts ptrace requests only from the thread that attached, so this object must be
    // destroyed on the thread that created it.
    ~StoppedThreads() {
        for (const Stopped& thread : stopped)
            ::ptrace(PTRACE_DETACH, thread.tid, nullptr, reinterpret_cast<void*>(static_cast<long>(thread.signal)));
    }
    // A copy would detach the same threads a second time, and the first destructor to run would
    // set them going while the other object still counts on them.
    StoppedThreads(const StoppedThreads&) = delete;
    StoppedThreads& operator=(const StoppedThreads&) = delete;

    std::vector<pid_t> threads() const {
        std::vector<pid_t> ids;
        for (const Stopped& thread : stopped) ids.push_back(thread.tid);
        return ids;
    }
    // The errno of the first refused attach, or 0 when no attach was refused for a reason other
    // than the thread having ended.
    int firstError() const { return error; }

private:
    struct Stopped {
        pid_t tid;
        int signal;  // a signal the thread was about to take, handed back on detach
    };

    // Returns true only for a thread that is stopped and entered in the list, so the destructor
    // detaches exactly those.
    bool stop(pid_t tid) {
        // SEIZE and INTERRUPT stop the thread without queueing a SIGSTOP
        // that would stop the whole process after we detach.
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            // ESRCH means that the thread ended between the directory listing and the attach,
            // which is an ordinary race and no reason to report.
            if (error == 0 && errno != ESRCH) error = errno;
            return false;
        }
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        int status = 0;
        // The interrupt only asks for a stop; registers can be read once waitpid has reported it.
        // __WALL makes the wait cover threads made by clone as well as ordinary children.
        while (::waitpid(tid, &status, __WALL) < 0) {
            if (errno != EINTR) {
                ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
                return false;
            }
        }
        if (!WIFSTOPPED(status)) return false;  // it exited meanwhile
        // A plain signal-delivery stop (no ptrace event) holds the signal.
        const int signal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
        // For a thread about to take SIGSEGV the status is 0x0b7f: nothing above bit 15, so signal
        // 11 is kept. The stop caused by our interrupt carries PTRACE_EVENT_STOP in the upper bits
        // and is stored with 0, so no SIGTRAP is handed to the thread on detach.
        stopped.push_back({tid, signal});
        return true;
    }

    std::vector<Stopped> stopped;
    int error = 0;
};

// Reads another process's memory through /proc/<pid>/mem, where the file offset is the address. If
// the file could not be opened, fd is negative and reads return regions without bytes. The object
// owns the descriptor and therefore cannot be copied.
class ProcessMemory {
public:
    explicit ProcessMemory(pid_t pid)
        : fd(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ProcessMemory() {
        if (fd >= 0) ::close(fd);
    }
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;

    // Reads as much of [start, start + size) as can be read from its start.
    MemoryRegion read(std::uint64_t start, std::uint64_t size) const {
        MemoryRegion region;
        region.start = start;
        // The full size is allocated before anything is read, so callers bound it: stacks by
        // maxStackBytes, note segments by 64 KiB, program headers by their count.
        region.bytes.resize(size);
        std::uint64_t done = 0;
        while (fd >= 0 && done < size) {
            const ssize_t n = ::pread(fd, region.bytes.data() + done, size - done, static_cast<off_t>(start + done));
            if (n < 0 && errno == EINTR) continue;
            // An unreadable page ends the read, but what came before it is kept: 8192 bytes
            // requested with only the first 4096 readable give a region of 4096. Callers that need
            // a whole structure must compare the size.
            if (n <= 0) break;
            done += static_cast<std::uint64_t>(n);
        }
        region.bytes.resize(done);
        return region;
    }

private:
    int fd;
};

// The end address is exclusive, as in the maps file. The pointer refers into the vector and lasts
// only as long as the vector is unchanged.
const Mapping* mappingContaining(const std::vector<Mapping>& mappings, std::uint64_t address) {
    for (const Mapping& m : mappings)
        if (address >= m.start && address < m.end) return &m;
    return nullptr;
}

// The bytes from a little below the stack pointer (the red zone a leaf
// function may use) up to the top of the stack, at most maxStackBytes.
MemoryRegion readStack(const ProcessMemory& memory, const std::vector<Mapping>& mappings, std::uint64_t sp) {
    const Mapping* stack = mappingContaining(mappings, sp);
    // A stack pointer outside readable memory, for instance one that ran into a guard page, still
    // gives a region, with the address and no bytes, so the thread stays in the snapshot.
    if (!stack || !stack->readable) return {sp, {}};
    // Rounds down to 16 bytes: sp 0x7ffd1238 less 128 is 0x7ffd11b8, which becomes 0x7ffd11b0. The
    // maximum keeps the start from falling below the mapping.
    const std::uint64_t start = std::max(stack->start, (sp - redZoneBytes) & ~std::uint64_t{15});
    const std::uint64_t end = std::min(stack->end, start + maxStackBytes);
    return memory.read(start, end - start);
}

user_regs_struct registersFromNotice(const CrashNotice& notice, const user_regs_struct& traced) {
    const auto* g = notice.registers;
    user_regs_struct r = traced;  // keeps fs_base, gs_base and the data segments
    r.r8 = g[REG_R8];
    r.r9 = g[REG_R9];
    r.r10 = g[REG_R10];
    r.r11 = g[REG_R11];
    r.r12 = g[REG_R12];
    r.r13 = g[REG_R13];
    r.r14 = g[REG_R14];
    r.r15 = g[REG_R15];
    r.rdi = g[REG_RDI];
    r.rsi = g[REG_RSI];
    r.rbp = g[REG_RBP];
    r.rbx = g[REG_RBX];
    r.rdx = g[REG_RDX];
    r.rax = g[REG_RAX];
    r.rcx = g[REG_RCX];
    r.rsp = g[REG_RSP];
    r.rip = g[REG_RIP];
    r.eflags = g[REG_EFL];
    // cs, gs, fs and ss, 16 bits each, packed in one word of the signal frame
    r.cs = g[REG_CSGSFS] & 0xffff;
    // A packed word of 0x002b000000000033 gives cs 0x33 from the lowest 16 bits and ss 0x2b from
    // the highest.
    r.ss = (g[REG_CSGSFS] >> 48) & 0xffff;
    return r;
}

std::vector<std::uint8_t> findBuildId(const std::vector<std::uint8_t>& notes, std::uint64_t alignment) {
    const auto align = [alignment](std::uint64_t n) { return (n + alignment - 1) / alignment * alignment; };
    const auto u32 = [&notes](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, notes.data() + at, 4);
        return v;
    };
    std::size_t pos = 0;
    while (notes.size() - pos >= 12) {
        const std::uint32_t ownerSize = u32(pos), descriptionSize = u32(pos + 4), type = u32(pos + 8);
        const std::size_t owner = pos + 12;
        if (ownerSize > notes.size() - owner) break;
        const std::size_t description = owner + align(ownerSize);
        if (description > notes.size() || descriptionSize > notes.size() - description) break;
        // The owner's size counts its terminating zero, so the three letters are compared as four
        // bytes.
        if (type == NT_GNU_BUILD_ID && ownerSize == 4 && std::memcmp(notes.data() + owner, "GNU", 4) == 0) {
            std::vector<std::uint8_t> id(descriptionSize);
            std::memcpy(id.data(), notes.data() + description, descriptionSize);
            return id;
        }
        pos = description + align(descriptionSize);
    }
    return {};
}

// Reads the ELF image whose header is at base: its build id from its note
// segments, found through its program headers, all in the process's memory.
std::vector<std::uint8_t> buildIdOfImage(const ProcessMemory& memory, std::uint64_t base) {
    Elf64_Ehdr header;
    const MemoryRegion headerBytes = memory.read(base, sizeof header);
    if (headerBytes.bytes.size() != sizeof header) return {};
    std::memcpy(&header, headerBytes.bytes.data(), sizeof header);
    // The table is copied straight into Elf64_Phdr objects, so its entry size must match. The
    // limit of 512 entries keeps a damaged header from asking for more than 28672 bytes.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 512) return {};
    const MemoryRegion table = memory.read(base + header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr));
    if (table.bytes.size() != header.e_phnum * sizeof(Elf64_Phdr)) return {};
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    std::memcpy(segments.data(), table.bytes.data(), table.bytes.size());

    // Where the image's virtual address 0 lies in the process.
    std::uint64_t lowestLoad = UINT64_MAX;
    for (const Elf64_Phdr& s : segments)
        if (s.p_type == PT_LOAD) lowestLoad = std::min(lowestLoad, s.p_vaddr & ~std::uint64_t{0xfff});
    if (lowestLoad == UINT64_MAX) return {};
    // Added to a virtual address from the file, this gives the address in the process. An
    // executable linked at 0x400000 and mapped there has bias 0; a position-independent image
    // whose lowest segment is at 0 has its base as bias.
    const std::uint64_t bias = base - lowestLoad;

    for (const Elf64_Phdr& s : segments) {
        if (s.p_type != PT_NOTE || s.p_memsz > 64 * 1024) continue;
        const MemoryRegion notes = memory.read(bias + s.p_vaddr, s.p_memsz);
        auto id = findBuildId(notes.bytes, s.p_align == 8 ? 8 : 4);
        // An image can have several note segments, so one without a build id does not end the
        // search.
        if (!id.empty()) return id;
    }
    return {};
}

// Only 64-bit images pass, because buildIdOfImage reads the headers as Elf64 structures. A short
// read counts as no image.
bool isElfImage(const ProcessMemory& memory, std::uint64_t address) {
    const MemoryRegion ident = memory.read(address, EI_NIDENT);
    return ident.bytes.size() == EI_NIDENT && std::memcmp(ident.bytes.data(), ELFMAG, SELFMAG) == 0 &&
           ident.bytes[EI_CLASS] == ELFCLASS64;
}

// Every file mapped from its start that holds an ELF image, and the vdso.
std::vector<Module> findModules(const ProcessMemory& memory, const std::vector<Mapping>& mappings) {
    std::vector<Module> modules;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& first = mappings[i];
        const bool file = !first.path.empty() && first.path.front() == '/';
        if (first.offset != 0 || !first.readable || !(file || first.path == "[vdso]")) continue;
        if (!isElfImage(memory, first.start)) continue;
        Module module;
        module.base = first.start;
        module.path = first.path;
        std::uint64_t end = first.end;
        for (std::size_t j = i + 1; j < mappings.size(); ++j) {
            const Mapping& next = mappings[j];
            // A second mapping at offset 0 starts another copy, which the outer loop lists as a
            // module of its own; going on would stretch this module over both.
            if (next.path == first.path && next.inode == first.inode && next.offset == 0) break;  // loaded again
            // Gaps and foreign mappings in between count towards the size: pieces at
            // 0x10000-0x11000, 0x11000-0x15000 and 0x16000-0x18000 give 0x8000. The inode tells
            // apart two files that had the same path at different times.
            if (next.path == first.path && next.inode == first.inode) end = next.end;
        }
        module.size = end - first.start;
        module.buildId = buildIdOfImage(memory, first.start);
        modules.push_back(std::move(module));
    }
    return modules;
}

}  // namespace

// Asks the machine this code itself runs on. A query that fails leaves its fields at zero or
// empty.
SystemDetails describeSystem() {
    SystemDetails system;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The vendor's name is spread over the registers in the order ebx, edx, ecx: "Genu", "ineI",
    // "ntel".
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        system.cpuVendor[0] = b;
        system.cpuVendor[1] = d;
        system.cpuVendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        system.cpuVersion = a;
        system.cpuFeatures = d;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) system.cpuExtendedFeatures = c;
    system.processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    utsname names{};
    if (::uname(&names) == 0) {
        unsigned major = 0, minor = 0, patch = 0;
        // Parsing stops at the first character that does not fit, so "6.8.0-45-generic" gives 6, 8
        // and 0, and a part that is absent stays 0.
        std::sscanf(names.release, "%u.%u.%u", &major, &minor, &patch);
        system.kernelMajor = major;
        system.kernelMinor = minor;
        system.kernelPatch = patch;
        system.kernelDescription = std::string(names.sysname) + " " + names.release + " " + names.version + " " +
                                   names.machine;
    }
    return system;
}

std::vector<Mapping> parseMaps(const std::string& text) {
    std::vector<Mapping> mappings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // start-end perms offset dev inode [path]
        Mapping m;
        char perms[5] = {};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        int pathStart = 0;
        // Five conversions are counted: start, end, permissions, offset and inode. The skipped
        // device numbers and %n do not count, so a line without a path passes too.
        if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %*x:%*x %llu %n", &start, &end, perms, &offset, &inode,
                        &pathStart) < 5)
            continue;
        m.start = start;
        m.end = end;
        m.offset = offset;
        m.inode = inode;
        m.readable = perms[0] == 'r';
        m.writable = perms[1] == 'w';
        m.executable = perms[2] == 'x';
        m.shared = perms[3] == 's';
        // %n has stored where the path begins, after the padding. Taking the rest of the line
        // keeps paths with spaces whole; for anonymous memory nothing is left and the path stays
        // empty.
        if (pathStart > 0 && static_cast<std::size_t>(pathStart) < line.size()) m.path = line.substr(pathStart);
        if (m.end > m.start) mappings.push_back(std::move(m));
    }
    return mappings;
}

void eraseSecret(ProcessSnapshot& snapshot, const std::string& secret) {
    // This also turns away an empty secret, which std::search would find at once and again without
    // the loop ever advancing.
    if (secret.size() < minSecretLength) return;
    const auto erase = [&secret](MemoryRegion& region) {
        // fill_n returns the position after the zeros, where the next search begins. Bytes are
        // overwritten and not removed, so every other byte keeps its address.
        auto at = region.bytes.begin();
        while ((at = std::search(at, region.bytes.end(), secret.begin(), secret.end())) != region.bytes.end())
            at = std::fill_n(at, secret.size(), std::uint8_t{0});
    };
    for (ThreadState& thread : snapshot.threads) erase(thread.stack);
    for (MemoryRegion& region : snapshot.codeAroundCrash) erase(region);
}

std::optional<ProcessSnapshot> captureProcess(pid_t pid, const CrashNotice& notice, std::string& error) {
    ProcessSnapshot snapshot;
    snapshot.processId = pid;
    snapshot.crashTime = std::time(nullptr);
    snapshot.system = describeSystem();
    snapshot.signal = notice.signalInfo.si_signo;
    snapshot.signalCode = notice.signalInfo.si_code;
    const int signal = snapshot.signal;
    const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP;
    // A positive si_code marks a signal raised by the kernel. One sent with kill has code 0, and
    // the sender's ids then occupy the place of si_addr, so the address stays 0.
    if (fault && notice.signalInfo.si_code > 0)
        snapshot.faultAddress = reinterpret_cast<std::uintptr_t>(notice.signalInfo.si_addr);

    const std::string proc = "/proc/" + std::to_string(pid);
    // Lives until the function returns, so everything below reads a process that stands still, and
    // every return path lets the threads go.
    StoppedThreads stopped(pid);
    const std::vector<pid_t> threads = stopped.threads();
    if (threads.empty()) {
        error = "cannot trace process " + std::to_string(pid) + ": " +
                std::strerror(stopped.firstError() ? stopped.firstError() : ESRCH);
        return std::nullopt;
    }
    // The notice names the thread; trust it only if it is one of the process's.
    snapshot.crashingThreadId = std::find(threads.begin(), threads.end(), notice.threadId) != threads.end()
                                    ? notice.threadId
                                    : threads.front();

    // The text is read once and then parsed, so the raw maps and the mappings in the snapshot
    // agree.
    snapshot.maps = readWholeFile(proc + "/maps");
    snapshot.mappings = parseMaps(snapshot.maps);
    snapshot.status = readWholeFile(proc + "/status");
    // The arguments are separated by zero bytes and auxv is binary; both survive because
    // std::string carries its length.
    snapshot.commandLine = readWholeFile(proc + "/cmdline");
    snapshot.auxv = readWholeFile(proc + "/auxv");
    snapshot.cpuInfo = readWholeFile("/proc/cpuinfo");
    snapshot.osRelease = readWholeFile("/etc/os-release");

    const ProcessMemory memory(pid);
    for (const pid_t tid : threads) {
        ThreadState thread;
        thread.id = tid;
        if (::ptrace(PTRACE_GETREGS, tid, nullptr, &thread.registers) != 0) continue;
        ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &thread.floatRegisters);
        // When the notice named an unknown thread, the first stopped one stands in as the crashing
        // thread. It then keeps its own registers, as those of the notice are not its own.
        if (tid == snapshot.crashingThreadId && notice.threadId == tid) {
            thread.registers = registersFromNotice(notice, thread.registers);
            if (notice.hasFloatState)
                std::memcpy(&thread.floatRegisters, notice.floatState, sizeof thread.floatRegisters);
        }
        // Must follow the replacement of the registers: the stack is wanted from where the signal
        // struck, not from where the thread was stopped later.
        thread.stack = readStack(memory, snapshot.mappings, thread.registers.rsp);
        snapshot.threads.push_back(std::move(thread));
    }

    for (const ThreadState& thread : snapshot.threads) {
        if (thread.id != snapshot.crashingThreadId) continue;
        const std::uint64_t ip = thread.registers.rip;
        // After a jump to a bad address the instruction pointer lies in no readable mapping, and
        // no code is recorded.
        if (const Mapping* code = mappingContaining(snapshot.mappings, ip); code && code->readable) {
            // With 128 bytes on either side, ip 0x401500 gives 0x401480 to 0x401580. Comparing the
            // distance to the mapping's start avoids a subtraction below zero for small addresses.
            const std::uint64_t start = ip - code->start > codeBytesAroundCrash / 2 ? ip - codeBytesAroundCrash / 2
                                                                                   : code->start;
            const std::uint64_t end = std::min(code->end, ip + codeBytesAroundCrash / 2);
            snapshot.codeAroundCrash.push_back(memory.read(start, end - start));
        }
    }
    snapshot.modules = findModules(memory, snapshot.mappings);
    return snapshot;
}

}  // namespace crash
