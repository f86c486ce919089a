// FuzzInput.h - reads a fuzz input as a stream of small decisions: bytes,
// integers in a range, and strings, each taken from the front; an input
// that runs out answers zeros and empty strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::size_t Left() const { return size_ - at_; }

    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    // A value in [0, bound), bound > 0.
    uint32_t Below(uint32_t bound) {
        uint32_t value = Byte();
        if (bound > 256) value = (value << 8) | Byte();
        if (bound > 65536) value = (value << 8) | Byte();
        return value % bound;
    }

    // A string of up to `max` bytes, its length read first.
    std::string Text(std::size_t max) {
        std::size_t length = Below(static_cast<uint32_t>(max) + 1);
        if (length > Left()) length = Left();
        std::string text(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return text;
    }

    // Everything left.
    std::string Rest() {
        std::string text(reinterpret_cast<const char*>(data_ + at_), Left());
        at_ = size_;
        return text;
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
