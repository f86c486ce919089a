// QORP2PHTTPThrMessage.h - the thread message that carries one payload
// received from the dispatcher, from the polling thread to the main thread.
//
// The message owns its payload: a block from std::malloc that it frees with
// std::free when its last reference goes. The receiving endpoint may write
// another block (or null) back into `Payload` after handing the bytes on
// (the core may replace the pointer); whatever `Payload` then holds is what
// is freed, so a block written back must come from std::malloc too.
//
// Counted by the base: made with one reference, owned by its creator;
// AddRef and Release from any thread.
#pragma once

#include "platform/threads/QORThrMessage.h"

class QORP2PHTTPThrMessage : public QORThrMessage {
  public:
    // An empty message: no payload, length 0. What the exported factory makes.
    QORP2PHTTPThrMessage();
    // A message holding a copy of `length` bytes from `data`. `length` must
    // not be negative (it is then treated as 0). When the copy cannot be
    // allocated, std::bad_alloc passes to the caller, who gets no object.
    // Code that must not throw uses CreateCopy.
    QORP2PHTTPThrMessage(const char* data, int length);

    // A new message holding a copy of the bytes, or null when `length` is
    // negative, `data` is null with a length above 0, or memory for the
    // message or its copy ran out. Never throws. Asks the platform's
    // allocation seam before each of its two allocations, so that tests can
    // make either fail.
    static QORP2PHTTPThrMessage* CreateCopy(const char* data, int length);
    // A new message that takes over `block` (from std::malloc, `length`
    // bytes) as its payload instead of copying it: the same bytes in a block
    // of its own, as a copy would be, for a block nobody else keeps (the
    // HTTP client's answer, handed over). Null when `length` is not above
    // 0, `block` is null, or memory for the message ran out; the block then
    // stays the caller's. Never throws; asks the allocation seam once.
    static QORP2PHTTPThrMessage* CreateTaking(char* block, int length);

    // The static text "QORP2PHTTPThrMessage", the same object every time.
    const char* GetMessageClassName() override;
    // The static text "QORComHTTPEndPoint", the library that exports this
    // class's factory.
    const char* GetMessageLibraryName() override;
    // -1 when `className` is the very text object GetMessageClassName
    // returns (pointer identity); otherwise the base's answer.
    int IsAKindOf(const char* className) override;
    // Neither mergeable nor droppable: -1 for both.
    int IsMergeable() override;
    int IsDroppable() override;

    // Frees the block `Payload` holds, if any.
    ~QORP2PHTTPThrMessage() override;

    // Writes the payload pointer and its length into the two out-arguments.
    // Neither copies nor hands over the payload. Null out-arguments are
    // skipped.
    void GetData(char** data, int* length);

    // Writes `data` into `Payload` (the receiving endpoint's write-back);
    // the length is kept. The block previously held is not freed here.
    void SetData(char* data) { Payload = data; }

    // Payload block (std::malloc), owned by the message; null when empty.
    // Public because the receiving endpoint writes it back (see SetData).
    char* Payload = nullptr;

  private:
    // Bytes in the payload; 0 when empty.
    int PayloadLength = 0;
};

// The message factory the platform finds by name ("QORThrMsgCreate" + the
// class name, in the library GetMessageLibraryName names): a new empty
// message, or null when it cannot be allocated.
extern "C" QOR_EXPORT QORThrMessage* QORThrMsgCreateQORP2PHTTPThrMessage();
