/*
 * Lays out a process snapshot as a minidump file in memory. MinidumpBuilder first reserves the
 * header and a stream directory, then appends the streams one after another, each adding its own
 * directory entry, and fills in the header last, when the number of streams is known. FileImage
 * grows the buffer and hands out offsets, which the records store to point at each other. The
 * order of the writers matters: writeThreads collects the crashing thread's context for
 * writeException and the stack locations for writeMemoryList.
 */
#include "crash/handler/MinidumpWriter.h"

#include "crash/handler/MinidumpFormat.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace crash {

namespace {

using namespace minidump;

// A growing little-endian file image; offsets into it are the RVAs the
// minidump's structures point with.
class FileImage {
public:
    // Offsets in the file are 32 bits wide, so the image has to stay below 4 GiB. Callers keep
    // offsets rather than pointers, because growing the vector may move its bytes.
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }

    // Zero-filled room for a structure; its offset.
    std::uint32_t reserve(std::size_t count, std::size_t alignment = 4) {
        // Rounds the end up to a multiple of alignment: with 13 bytes and an alignment of 4, (13 +
        // 3) / 4 * 4 gives 16. Bytes added by resize are zero, which is why fields that are not
        // written later read as 0.
        bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
        const auto offset = size();
        bytes.resize(bytes.size() + count);
        return offset;
    }

    std::uint32_t append(const void* data, std::size_t count, std::size_t alignment = 4) {
        const auto offset = reserve(count, alignment);
        if (count) std::memcpy(bytes.data() + offset, data, count);
        return offset;
    }

    // The put functions write into room reserved earlier and never grow the image; the caller must
    // keep the offset and width inside it.
    void put8(std::uint32_t at, std::uint8_t v) { bytes[at] = v; }
    void put16(std::uint32_t at, std::uint16_t v) { putLittle(at, v, 2); }
    void put32(std::uint32_t at, std::uint32_t v) { putLittle(at, v, 4); }
    void put64(std::uint32_t at, std::uint64_t v) { putLittle(at, v, 8); }
    void putBytes(std::uint32_t at, const void* data, std::size_t count) {
        std::memcpy(bytes.data() + at, data, count);
    }
    // A location descriptor: data size, then RVA.
    void putLocation(std::uint32_t at, std::uint32_t dataSize, std::uint32_t rva) {
        put32(at, dataSize);
        put32(at + 4, rva);
    }

    // Empties the image, so a builder can produce only one file.
    std::vector<std::uint8_t> take() { return std::move(bytes); }

private:
    void putLittle(std::uint32_t at, std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    std::vector<std::uint8_t> bytes;
};

// Converts one UTF-8 sequence per round. The lead byte gives the length and the top bits, and each
// following byte adds six more: C3 A9 gives 3 << 6 | 0x29 = 0xE9. A length of 0 marks a byte that
// cannot start a sequence.
std::u16string utf16FromUtf8(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        // A bad sequence costs one replacement character and one byte only, so reading resumes at
        // the next byte and valid text after the damage is kept. Surrogate values are refused
        // because UTF-16 uses them for pairs.
        if (!valid || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            out += u'\ufffd';
            ++i;
            continue;
        }
        // Code points past 16 bits become a surrogate pair. For 0x1F600 the remainder is 0xF600,
        // whose upper ten bits give 0xD83D and lower ten bits 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (code >> 10));
            out += static_cast<char16_t>(0xdc00 + (code & 0x3ff));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

// A string: its length in bytes, its UTF-16 units and a terminating zero unit.
std::uint32_t appendString(FileImage& image, const std::string& text) {
    const std::u16string units = utf16FromUtf8(text);
    // The last two bytes are the terminating unit. It stays zero from reserve and is not counted
    // in the stored length.
    const auto at = image.reserve(4 + 2 * units.size() + 2);
    image.put32(at, static_cast<std::uint32_t>(2 * units.size()));
    for (std::size_t i = 0; i < units.size(); ++i) image.put16(at + 4 + 2 * static_cast<std::uint32_t>(i), units[i]);
    return at;
}

// Fills the fixed x86-64 context record at its defined offsets and returns where it lies. Areas
// that are not written, such as the vector registers after the FXSAVE image, remain zero.
std::uint32_t appendContext(FileImage& image, const ThreadState& thread) {
    const user_regs_struct& r = thread.registers;
    const auto at = image.reserve(contextAmd64Size, 16);
    image.put32(at + 0x30, contextControl | contextInteger | contextSegments | contextFloatingPoint);
    image.put32(at + 0x34, thread.floatRegisters.mxcsr);
    image.put16(at + 0x38, static_cast<std::uint16_t>(r.cs));
    image.put16(at + 0x3a, static_cast<std::uint16_t>(r.ds));
    image.put16(at + 0x3c, static_cast<std::uint16_t>(r.es));
    image.put16(at + 0x3e, static_cast<std::uint16_t>(r.fs));
    image.put16(at + 0x40, static_cast<std::uint16_t>(r.gs));
    image.put16(at + 0x42, static_cast<std::uint16_t>(r.ss));
    image.put32(at + 0x44, static_cast<std::uint32_t>(r.eflags));
    // 0x48..0x77: debug registers, left zero
    const std::uint64_t integers[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                                      r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    // The array follows the record's register order, which is not alphabetical. Its 17 values of 8
    // bytes run from 0x78 to 0x100, exactly where the floating-point area begins, so adding or
    // reordering entries would break the layout.
    for (std::size_t i = 0; i < std::size(integers); ++i) image.put64(at + 0x78 + 8 * static_cast<std::uint32_t>(i), integers[i]);
    static_assert(sizeof(user_fpregs_struct) == 512);
    image.putBytes(at + 0x100, &thread.floatRegisters, 512);  // the FXSAVE area as saved
    return at;
}

// Maps the three permission bits to a single page constant. No constant here stands for writable
// without readable, so such a mapping is given as read-write.
std::uint32_t protectionOf(const Mapping& m) {
    if (m.executable) return m.writable ? pageExecuteReadWrite : m.readable ? pageExecuteRead : pageExecute;
    if (m.writable) return pageReadWrite;
    return m.readable ? pageReadOnly : pageNoAccess;
}

class MinidumpBuilder {
public:
    // Only a reference is kept, so the snapshot must outlive the builder.
    explicit MinidumpBuilder(const ProcessSnapshot& snapshot) : s(snapshot) {}

    std::vector<std::uint8_t> build() {
        image.reserve(headerSize);
        // Room for every stream build can add: seven structured ones and six raw ones. The
        // directory has to be reserved up front because the streams follow it. When the exception
        // stream is left out, its spare entry stays zero at the end and the header counts 12.
        // Adding a stream means raising this number, or its entry would overwrite the data behind
        // the directory.
        constexpr std::uint32_t maxStreams = 13;
        directory = image.reserve(maxStreams * directoryEntrySize);

        writeThreads();
        writeException();
        writeMemoryList();
        writeModules();
        writeSystemInfo();
        writeMiscInfo();
        writeMemoryInfo();
        writeRaw(linuxMapsStream, s.maps);
        writeRaw(linuxProcStatusStream, s.status);
        writeRaw(linuxCpuInfoStream, s.cpuInfo);
        writeRaw(linuxCommandLineStream, s.commandLine);
        writeRaw(linuxAuxvStream, s.auxv);
        writeRaw(linuxLsbReleaseStream, s.osRelease);

        image.put32(0, signature);
        image.put32(4, version);
        image.put32(8, streamsWritten);
        image.put32(12, directory);
        image.put32(16, 0);  // checksum: none
        image.put32(20, static_cast<std::uint32_t>(s.crashTime));
        image.put64(24, 0);  // flags: a normal dump
        return image.take();
    }

private:
    void addStream(std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
        // Entries fill up in call order: with the directory at 32, the third stream's entry is at
        // 32 + 2 * 12 = 56.
        const auto entry = directory + streamsWritten * directoryEntrySize;
        image.put32(entry, type);
        image.putLocation(entry + 4, size, rva);
        ++streamsWritten;
    }

    void writeThreads() {
        // Contexts and stacks are appended before the thread list, since the list must be one
        // contiguous block. Their offsets wait here, in the order of s.threads, until the records
        // are written.
        struct Placed {
            std::uint32_t context, stack;
        };
        std::vector<Placed> placed;
        for (const ThreadState& thread : s.threads) {
            const auto context = appendContext(image, thread);
            const auto stack = image.append(thread.stack.bytes.data(), thread.stack.bytes.size(), 16);
            placed.push_back({context, stack});
            // The exception stream points at this same context, so it is stored once. Likewise the
            // stack bytes are shared by the thread record and the memory list.
            if (thread.id == s.crashingThreadId) crashingContext = context;
            if (!thread.stack.bytes.empty())
                memory.push_back({thread.stack.start, static_cast<std::uint32_t>(thread.stack.bytes.size()), stack});
        }
        const auto list = image.reserve(4 + threadSize * s.threads.size());
        image.put32(list, static_cast<std::uint32_t>(s.threads.size()));
        for (std::size_t i = 0; i < s.threads.size(); ++i) {
            const ThreadState& thread = s.threads[i];
            const auto at = list + 4 + threadSize * static_cast<std::uint32_t>(i);
            image.put32(at, static_cast<std::uint32_t>(thread.id));
            // suspend count, priority class and priority stay 0
            image.put64(at + 16, thread.registers.fs_base);  // the thread's TLS block
            image.put64(at + 24, thread.stack.start);
            image.putLocation(at + 32, static_cast<std::uint32_t>(thread.stack.bytes.size()), placed[i].stack);
            image.putLocation(at + 40, contextAmd64Size, placed[i].context);
        }
        // The size is right only while the list is the last thing in the image, so nothing may be
        // appended between its reserve and this call. The same holds for the memory, module and
        // memory information lists.
        addStream(threadListStream, list, image.size() - list);
    }

    void writeException() {
        // Zero can mean "not found" because the header occupies offset 0 and no context can lie
        // there. This happens when the crashing thread is not among the captured ones.
        if (crashingContext == 0) return;
        const auto at = image.reserve(exceptionStreamSize);
        image.put32(at, static_cast<std::uint32_t>(s.crashingThreadId));
        image.put32(at + 8, static_cast<std::uint32_t>(s.signal));       // exception code: the signal
        image.put32(at + 12, static_cast<std::uint32_t>(s.signalCode));  // exception flags: si_code
        image.put64(at + 24, s.faultAddress);
        // no exception parameters
        image.putLocation(at + 160, contextAmd64Size, crashingContext);
        addStream(exceptionStream, at, exceptionStreamSize);
    }

    void writeMemoryList() {
        // These regions join the stacks already in memory. Their bytes go into the image before
        // the list is reserved, which keeps the list contiguous, and empty regions get no
        // descriptor.
        for (const MemoryRegion& region : s.codeAroundCrash)
            if (!region.bytes.empty())
                memory.push_back({region.start, static_cast<std::uint32_t>(region.bytes.size()),
                                  image.append(region.bytes.data(), region.bytes.size())});
        const auto list = image.reserve(4 + memoryDescriptorSize * memory.size());
        image.put32(list, static_cast<std::uint32_t>(memory.size()));
        for (std::size_t i = 0; i < memory.size(); ++i) {
            const auto at = list + 4 + memoryDescriptorSize * static_cast<std::uint32_t>(i);
            image.put64(at, memory[i].start);
            image.putLocation(at + 8, memory[i].size, memory[i].rva);
        }
        addStream(memoryListStream, list, image.size() - list);
    }

    void writeModules() {
        struct Placed {
            std::uint32_t name, codeView, codeViewSize;
        };
        std::vector<Placed> placed;
        for (const Module& module : s.modules) {
            // Names and build ids are placed ahead of the module list for the same reason. A
            // module without a build id keeps size 0 and offset 0 as its code-view location.
            Placed p{appendString(image, module.path), 0, 0};
            if (!module.buildId.empty()) {
                // The record is a four-byte signature and the id itself, so a 20-byte build id
                // gives 24 bytes.
                p.codeViewSize = static_cast<std::uint32_t>(4 + module.buildId.size());
                p.codeView = image.reserve(p.codeViewSize);
                image.put32(p.codeView, codeViewElfBuildId);
                image.putBytes(p.codeView + 4, module.buildId.data(), module.buildId.size());
            }
            placed.push_back(p);
        }
        const auto list = image.reserve(4 + moduleSize * s.modules.size());
        image.put32(list, static_cast<std::uint32_t>(s.modules.size()));
        for (std::size_t i = 0; i < s.modules.size(); ++i) {
            const auto at = list + 4 + moduleSize * static_cast<std::uint32_t>(i);
            image.put64(at, s.modules[i].base);
            image.put32(at + 8, static_cast<std::uint32_t>(s.modules[i].size));
            // checksum and time stamp stay 0
            image.put32(at + 20, placed[i].name);
            // version information (52 bytes at 24) stays 0
            image.putLocation(at + 76, placed[i].codeViewSize, placed[i].codeView);
            // no misc record, reserved fields 0
        }
        addStream(moduleListStream, list, image.size() - list);
    }

    void writeSystemInfo() {
        const SystemDetails& system = s.system;
        const auto description = appendString(image, system.kernelDescription);
        const auto at = image.reserve(systemInfoSize);
        // Splits the CPUID version word into its fields. For 0x906EA the family is 6, the model
        // 0xE, the extended model 9 and the stepping 0xA.
        const std::uint32_t family = (system.cpuVersion >> 8) & 0xf;
        const std::uint32_t model = (system.cpuVersion >> 4) & 0xf;
        const std::uint32_t extendedFamily = (system.cpuVersion >> 20) & 0xff;
        const std::uint32_t extendedModel = (system.cpuVersion >> 16) & 0xf;
        const std::uint32_t displayFamily = family == 0xf ? family + extendedFamily : family;
        // The extended model supplies the high four bits for families 6 and 15 only. The example
        // gives 0x9E, and with the stepping in the low byte the revision field becomes 0x9E0A.
        const std::uint32_t displayModel = (family == 0x6 || family == 0xf) ? (extendedModel << 4) | model : model;
        image.put16(at, processorArchitectureAmd64);
        image.put16(at + 2, static_cast<std::uint16_t>(displayFamily));
        image.put16(at + 4, static_cast<std::uint16_t>((displayModel << 8) | (system.cpuVersion & 0xf)));
        // The field is one byte wide. Without the clamp, 256 processors would wrap to 0; they are
        // stored as 255.
        image.put8(at + 6, static_cast<std::uint8_t>(std::clamp(system.processors, 0, 255)));
        image.put32(at + 8, system.kernelMajor);
        image.put32(at + 12, system.kernelMinor);
        image.put32(at + 16, system.kernelPatch);
        image.put32(at + 20, platformLinux);
        image.put32(at + 24, description);
        image.put32(at + 32, system.cpuVendor[0]);
        image.put32(at + 36, system.cpuVendor[1]);
        image.put32(at + 40, system.cpuVendor[2]);
        image.put32(at + 44, system.cpuVersion);
        image.put32(at + 48, system.cpuFeatures);
        image.put32(at + 52, system.cpuExtendedFeatures);
        addStream(systemInfoStream, at, systemInfoSize);
    }

    void writeMiscInfo() {
        const auto at = image.reserve(miscInfoSize);
        image.put32(at, miscInfoSize);
        image.put32(at + 4, miscInfoProcessId);
        image.put32(at + 8, static_cast<std::uint32_t>(s.processId));
        addStream(miscInfoStream, at, miscInfoSize);
    }

    void writeMemoryInfo() {
        std::set<std::uint64_t> moduleBases;
        for (const Module& module : s.modules) moduleBases.insert(module.base);
        // The mappings of a module's file that follow its first one belong to
        // its image.
        const auto at = image.reserve(memoryInfoHeaderSize + memoryInfoSize * s.mappings.size(), 8);
        image.put32(at, memoryInfoHeaderSize);
        image.put32(at + 4, memoryInfoSize);
        image.put64(at + 8, s.mappings.size());
        // The current image carries over from one mapping to the next, so the result depends on
        // the order of s.mappings: a module's other mappings must come after the one at its base.
        std::uint64_t imageBase = 0;
        const Mapping* imageStart = nullptr;
        for (std::size_t i = 0; i < s.mappings.size(); ++i) {
            const Mapping& m = s.mappings[i];
            const auto entry = at + memoryInfoHeaderSize + memoryInfoSize * static_cast<std::uint32_t>(i);
            const bool file = m.inode != 0;
            if (file && moduleBases.count(m.start)) {
                imageBase = m.start;
                imageStart = &m;
            }
            // Both inode and path must match the mapping at the module's base. A mapping of
            // something else in between does not end the image; only the next module base replaces
            // it.
            const bool partOfImage = file && imageStart && m.inode == imageStart->inode && m.path == imageStart->path;
            image.put64(entry, m.start);
            // The allocation base ties the pieces of a module together: each part of an image
            // names the module's base, while any other mapping names its own start.
            image.put64(entry + 8, partOfImage ? imageBase : m.start);
            image.put32(entry + 16, protectionOf(m));
            image.put64(entry + 24, m.end - m.start);
            image.put32(entry + 32, memCommit);
            image.put32(entry + 36, protectionOf(m));
            image.put32(entry + 40, !file ? memPrivate : partOfImage ? memImage : memMapped);
        }
        addStream(memoryInfoListStream, at, image.size() - at);
    }

    void writeRaw(std::uint32_t type, const std::string& content) {
        // Empty content still gets an entry with size 0, so the stream count does not depend on
        // which texts could be read.
        const auto at = image.append(content.data(), content.size());
        addStream(type, at, static_cast<std::uint32_t>(content.size()));
    }

    struct MemoryPlacement {
        std::uint64_t start;
        std::uint32_t size;
        std::uint32_t rva;
    };

    const ProcessSnapshot& s;
    FileImage image;
    std::uint32_t directory = 0;
    std::uint32_t streamsWritten = 0;
    // Offset of the crashing thread's context, set by writeThreads.
    std::uint32_t crashingContext = 0;
    // Memory already placed in the image, waiting for writeMemoryList to describe it.
    std::vector<MemoryPlacement> memory;
};

}  // namespace

std::vector<std::uint8_t> writeMinidump(const ProcessSnapshot& snapshot) { return MinidumpBuilder(snapshot).build(); }

}  // namespace crash
