#include "rfb/decoders/Lzo1x.h"

#include <cstring>

// The stream is a sequence of instructions, each a copy from earlier output
// (a match) followed by zero to three literal bytes, or a run of four or more
// literals. What a small opcode (below 16) means depends on how many
// literals the instruction before it copied: none, one to three, or more.
//
//   first byte above 17    (byte - 17) literals
//   0000LLLL  after none   3 + L literals (L = 0: 18 + 255 per zero byte + the next byte)
//   0000DDSS  after 1-3    2 bytes from distance 1 + D + 4 H (H: the next byte)
//   0000DDSS  after more   3 bytes from distance 2049 + D + 4 H
//   0001HLLL  E            2 + L bytes (L = 0: extended from 7) from distance
//                          16384 + 16384 H + E / 4 (E: the next two bytes, little-endian);
//                          H = 0 and E / 4 = 0 ends the stream
//   001LLLLL  E            2 + L bytes (L = 0: extended from 31) from distance 1 + E / 4
//   01LDDDSS  H            3 + L bytes from distance 1 + D + 8 H
//   1LLDDDSS  H            5 + L bytes from distance 1 + D + 8 H
// S (the low bits of an opcode or of E) is the number of literals that follow.

namespace {

// Short copies move this many bytes at once when both sides have room for
// it; the bytes past the copy are overwritten by the output that follows.
constexpr std::size_t chunk = 16;

class Decoder {
public:
    Decoder(const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::size_t capacity)
        : ip_(in), inEnd_(in + length), out_(out), op_(out), outEnd_(out + capacity) {}

    Lzo1xResult run();
    std::size_t produced() const { return static_cast<std::size_t>(op_ - out_); }

private:
    std::size_t inputLeft() const { return static_cast<std::size_t>(inEnd_ - ip_); }
    std::size_t outputLeft() const { return static_cast<std::size_t>(outEnd_ - op_); }

    // A length too long for its opcode's bits: each zero byte adds 255, the
    // first other byte is added and ends it.
    bool extendedLength(std::size_t& length, std::size_t base) {
        std::size_t zeros = 0;
        while (ip_ != inEnd_) {
            const std::uint8_t byte = *ip_++;
            if (byte != 0) {
                length = base + zeros * 255 + byte;
                return true;
            }
            ++zeros;
        }
        return false;
    }

    // The length and distance field of a match with a two-byte field: the
    // length in the opcode's bits under `mask` (extended from `mask` when
    // they are zero) plus two, then the field, little-endian.
    bool lengthAndField(std::size_t opcode, std::size_t mask, std::size_t& length, std::size_t& field) {
        length = opcode & mask;
        if (length == 0 && !extendedLength(length, mask)) return false;
        length += 2;
        if (inputLeft() < 2) return false;
        field = std::size_t{ip_[0]} | std::size_t{ip_[1]} << 8;
        ip_ += 2;
        return true;
    }

    // Literals are always followed by at least three bytes (the shortest
    // instruction after them is the end marker); a stream that stops
    // earlier is refused before they are copied, as liblzo2 refuses it.
    Lzo1xResult literals(std::size_t n) {
        if (n > outputLeft()) return Lzo1xResult::outputOverrun;
        if (n + 3 > inputLeft()) return Lzo1xResult::inputOverrun;
        if (n <= chunk && inputLeft() >= chunk && outputLeft() >= chunk)
            std::memcpy(op_, ip_, chunk);
        else
            std::memcpy(op_, ip_, n);
        ip_ += n;
        op_ += n;
        return Lzo1xResult::ok;
    }

    // Copies forward, so a distance shorter than the length repeats the
    // bytes it has just written.
    Lzo1xResult match(std::size_t distance, std::size_t length) {
        if (distance > produced()) return Lzo1xResult::lookbehindOverrun;
        if (length > outputLeft()) return Lzo1xResult::outputOverrun;
        const std::uint8_t* from = op_ - distance;
        std::uint8_t* const end = op_ + length;
        // Whole steps may run past the end into the room behind it; a step
        // no longer than the distance reads only bytes already written.
        if (outputLeft() >= length + chunk && distance >= 8) {
            if (distance >= chunk)
                copyInSteps<chunk>(from, end);
            else
                copyInSteps<8>(from, end);
            return Lzo1xResult::ok;
        }
        while (op_ < end) *op_++ = *from++;
        return Lzo1xResult::ok;
    }

    template <std::size_t step>
    void copyInSteps(const std::uint8_t* from, std::uint8_t* const end) {
        for (; op_ < end; op_ += step, from += step) std::memcpy(op_, from, step);
        op_ = end;
    }

    Lzo1xResult finish() const { return ip_ == inEnd_ ? Lzo1xResult::ok : Lzo1xResult::inputNotConsumed; }

    const std::uint8_t* ip_;
    const std::uint8_t* const inEnd_;
    std::uint8_t* const out_;
    std::uint8_t* op_;
    std::uint8_t* const outEnd_;
};

Lzo1xResult Decoder::run() {
    if (ip_ == inEnd_) return Lzo1xResult::inputOverrun;
    // Literals the last instruction copied: 0, 1 to 3, or 4 for four or more.
    std::size_t copied = 0;
    if (*ip_ > 17) {
        const std::size_t n = *ip_++ - 17u;
        if (const Lzo1xResult result = literals(n); result != Lzo1xResult::ok) return result;
        copied = n < 4 ? n : 4;
    }
    for (;;) {
        // After a match without literals the next instruction has at least
        // three bytes; after literals, their check has made sure of that.
        if (copied == 0 && inputLeft() < 3) return Lzo1xResult::inputOverrun;
        if (ip_ == inEnd_) return Lzo1xResult::inputOverrun;
        const std::size_t opcode = *ip_++;
        std::size_t length = 0, distance = 0, following = 0;
        if (opcode < 16) {
            if (copied == 0) {
                std::size_t n = opcode;
                if (n == 0 && !extendedLength(n, 15)) return Lzo1xResult::inputOverrun;
                if (const Lzo1xResult result = literals(n + 3); result != Lzo1xResult::ok) return result;
                copied = 4;
                continue;
            }
            if (ip_ == inEnd_) return Lzo1xResult::inputOverrun;
            const std::size_t high = *ip_++;
            distance = (opcode >> 2) + (high << 2) + (copied == 4 ? 2049 : 1);
            length = copied == 4 ? 3 : 2;
            following = opcode & 3;
        } else if (opcode < 32) {
            std::size_t field = 0;
            if (!lengthAndField(opcode, 7, length, field)) return Lzo1xResult::inputOverrun;
            const std::size_t far = (opcode & 8) << 11;
            if (far == 0 && (field >> 2) == 0) return finish();
            distance = 16384 + far + (field >> 2);
            following = field & 3;
        } else if (opcode < 64) {
            std::size_t field = 0;
            if (!lengthAndField(opcode, 31, length, field)) return Lzo1xResult::inputOverrun;
            distance = (field >> 2) + 1;
            following = field & 3;
        } else {
            if (ip_ == inEnd_) return Lzo1xResult::inputOverrun;
            distance = ((opcode >> 2) & 7) + (std::size_t{*ip_++} << 3) + 1;
            length = (opcode >> 5) + 1;
            following = opcode & 3;
        }
        if (const Lzo1xResult result = match(distance, length); result != Lzo1xResult::ok) return result;
        if (following != 0)
            if (const Lzo1xResult result = literals(following); result != Lzo1xResult::ok) return result;
        copied = following;
    }
}

}  // namespace

Lzo1xResult lzo1xDecompress(const std::uint8_t* in, std::size_t length, std::uint8_t* out, std::size_t& produced) {
    Decoder decoder(in, length, out, produced);
    const Lzo1xResult result = decoder.run();
    produced = decoder.produced();
    return result;
}
