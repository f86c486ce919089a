// QORHttpAnswerBuffer.h - the bytes of one answer's body, in one block from
// std::malloc that its reader may take over.
//
// The transport appends the body as it arrives; the client hands out a
// pointer to it, with a NUL after the last byte (not counted). A reader that
// keeps the bytes beyond the next Post takes the block itself (Release)
// instead of copying it: the block is then the reader's, freed with
// std::free, and the buffer starts the next answer in a block of its own.
//
// Never throws: running out of memory is an answer (false, or null). One
// thread at a time, the client's.
#pragma once

#include <cstddef>

class QORHttpAnswerBuffer {
  public:
    QORHttpAnswerBuffer() = default;
    ~QORHttpAnswerBuffer();
    QORHttpAnswerBuffer(const QORHttpAnswerBuffer&) = delete;
    QORHttpAnswerBuffer& operator=(const QORHttpAnswerBuffer&) = delete;

    // Append adds `count` bytes; false when memory ran out (the bytes held
    // so far stay).
    bool Append(const char* bytes, std::size_t count);
    // Reserve makes room for `bytes` in all, so that an answer of announced
    // length grows its block once; false when memory ran out.
    bool Reserve(std::size_t bytes);
    // Clear forgets the bytes; a block above `keepCapacity` is given back,
    // so that one large answer does not pin its memory.
    void Clear(std::size_t keepCapacity);

    // Data: the bytes, NUL-terminated; never null (an empty text when the
    // buffer has no block).
    char* Data();
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return capacity_; }

    // Release hands the block over: the caller owns it (std::free), with
    // Size() bytes and a NUL after them. Null when the buffer has no block.
    // The buffer is empty afterwards.
    char* Release();

  private:
    // Grows the block to at least `bytes` + 1 (the NUL); false when out of
    // memory.
    bool Grow(std::size_t bytes);

    char* block_ = nullptr;     // std::malloc; owned until Release
    std::size_t size_ = 0;      // bytes held
    std::size_t capacity_ = 0;  // bytes the block holds before the NUL
    char empty_[1] = {'\0'};    // what Data points at without a block
};
