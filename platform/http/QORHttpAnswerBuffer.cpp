/*
 * Append and Reserve enlarge one block that holds size_ bytes plus a NUL, which capacity_ leaves
 * out. Members change only once realloc succeeds, so a failure keeps the earlier bytes. Growing
 * may move the block, which makes a pointer taken earlier from Data stale.
 */
#include "platform/http/QORHttpAnswerBuffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// The smallest block made: most answers (empty polls, short bodies) then
// never grow it.
constexpr std::size_t kFirstCapacity = 512;

}  // namespace

QORHttpAnswerBuffer::~QORHttpAnswerBuffer() { std::free(block_); }

bool QORHttpAnswerBuffer::Grow(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    if (bytes == static_cast<std::size_t>(-1)) return false;
    // Doubling keeps an answer of unannounced length at a few moves.
    std::size_t capacity = capacity_ < kFirstCapacity ? kFirstCapacity : capacity_;
    // A need of 1300 goes from 512 to 1024 to 2048; close to the type's limit the exact need is
    // taken, so doubling cannot wrap.
    while (capacity < bytes)
        capacity = capacity > (static_cast<std::size_t>(-1) >> 2) ? bytes : capacity * 2;
    void* grown = std::realloc(block_, capacity + 1);
    if (!grown) return false;
    block_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
}

bool QORHttpAnswerBuffer::Append(const char* bytes, std::size_t count) {
    if (count == 0) return true;
    // Subtracting here keeps size_ + count + 1 from wrapping.
    if (count > static_cast<std::size_t>(-1) - 1 - size_) return false;
    if (!Grow(size_ + count)) return false;
    std::memcpy(block_ + size_, bytes, count);
    size_ += count;
    block_[size_] = '\0';
    return true;
}

bool QORHttpAnswerBuffer::Reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    if (bytes == static_cast<std::size_t>(-1)) return false;
    // Exactly what was announced: no doubling past it.
    void* grown = std::realloc(block_, bytes + 1);
    if (!grown) return false;
    block_ = static_cast<char*>(grown);
    capacity_ = bytes;
    // A first block arrives uninitialised, and Data may be read before any Append.
    block_[size_] = '\0';
    return true;
}

void QORHttpAnswerBuffer::Clear(std::size_t keepCapacity) {
    size_ = 0;
    if (capacity_ > keepCapacity) {
        std::free(block_);
        block_ = nullptr;
        capacity_ = 0;
    }
    if (block_) block_[0] = '\0';
}

char* QORHttpAnswerBuffer::Data() { return block_ ? block_ : empty_; }

// Size() is 0 afterwards, so callers must read the length first.
char* QORHttpAnswerBuffer::Release() {
    char* block = block_;
    block_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return block;
}
