/*
 * Growing swaps in new storage without copying, so earlier contents are lost and the filled mark
 * restarts at zero.
 */
#include "rfb/decoders/GrowBuffer.h"

#include "rfb/RfbClient.h"

#include <cstring>
#include <new>

bool GrowBuffer::reserve(std::size_t size) {
    if (size <= size_) return true;
    // Left uninitialised: clearUnfilled zeroes what is shown unwritten.
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
    // The old storage, size and mark stay intact on failure.
    if (!grown) {
        diagnosticSink("Memory allocation error.\n");
        return false;
    }
    data_ = std::move(grown);
    size_ = size;
    filled_ = 0;
    return true;
}

// With 40 bytes filled, n = 60 zeroes bytes 40 to 59.
void GrowBuffer::clearUnfilled(std::size_t n) {
    if (n > size_) n = size_;
    if (n > filled_) std::memset(data_.get() + filled_, 0, n - filled_);
    markFilled(n);
}

void GrowBuffer::release() {
    data_.reset();
    size_ = 0;
    filled_ = 0;
}
