#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A buffer that only grows: a steady stream reuses it without allocating.
// New storage is not cleared (that would cost a pass over every new large
// buffer); the buffer remembers how far it has been written so that a
// rectangle can never show uninitialised memory.
class GrowBuffer {
public:
    bool reserve(std::size_t size);
    void release();
    std::uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }

    // Records that the first n bytes now hold written data.
    void markFilled(std::size_t n) { filled_ = n > filled_ ? n : filled_; }
    // Zeroes whatever of the first n bytes was never written.
    void clearUnfilled(std::size_t n);

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t filled_ = 0;
};
