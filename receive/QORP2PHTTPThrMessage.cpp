/*
 * Wraps the bytes of one poll answer in a counted message and frees them along with it. The
 * polling thread calls CreateTaking when the HTTP client gives up its block and CreateCopy when it
 * does not, queues the result, then releases its own reference. Both set the payload and its
 * length only once nothing more can fail, so a null answer leaves no half-made message. GetData
 * lends the bytes out and keeps ownership.
 */
#include "receive/QORP2PHTTPThrMessage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/runtime/QORAllocationSeam.h"

namespace {

// Static texts: IsAKindOf compares by the address of the class name.
const char kMessageClassName[] = "QORP2PHTTPThrMessage";
const char kMessageLibraryName[] = "QORComHTTPEndPoint";

// std::malloc(0) may answer null; an empty copy still gets a block.
char* AllocatePayload(int length) {
    return static_cast<char*>(std::malloc(length > 0 ? static_cast<std::size_t>(length) : 1));
}

}  // namespace

QORP2PHTTPThrMessage::QORP2PHTTPThrMessage() = default;

QORP2PHTTPThrMessage::QORP2PHTTPThrMessage(const char* data, int length)
    : PayloadLength(length > 0 ? length : 0) {
    char* block = AllocatePayload(PayloadLength);
    if (!block) throw std::bad_alloc();
    if (PayloadLength > 0 && data)
        std::memcpy(block, data, static_cast<std::size_t>(PayloadLength));
    Payload = block;
}

QORP2PHTTPThrMessage* QORP2PHTTPThrMessage::CreateCopy(const char* data, int length) {
    if (length < 0 || (length > 0 && !data)) return nullptr;
    // The copy is made first, so that a message that cannot be made leaves
    // nothing to undo but a plain free.
    char* block = QORAllocationSeam::ShouldFail() ? nullptr : AllocatePayload(length);
    if (!block) return nullptr;
    // With length 0 `data` may be null, so memcpy is not called; the message then holds a one-byte
    // block and reports length 0.
    if (length > 0) std::memcpy(block, data, static_cast<std::size_t>(length));
    QORP2PHTTPThrMessage* message =
        QORAllocationSeam::ShouldFail() ? nullptr : new (std::nothrow) QORP2PHTTPThrMessage();
    if (!message) {
        // No message owns the block yet, so no destructor would free it.
        std::free(block);
        return nullptr;
    }
    message->Payload = block;
    message->PayloadLength = length;
    return message;
}

QORP2PHTTPThrMessage* QORP2PHTTPThrMessage::CreateTaking(char* block, int length) {
    // Length 0 is refused here, whereas CreateCopy makes an empty message of it.
    if (length <= 0 || !block) return nullptr;
    QORP2PHTTPThrMessage* message =
        QORAllocationSeam::ShouldFail() ? nullptr : new (std::nothrow) QORP2PHTTPThrMessage();
    // The block is not freed here: the polling thread frees it itself on null, and a second free
    // would corrupt the heap.
    if (!message) return nullptr;
    message->Payload = block;
    message->PayloadLength = length;
    return message;
}

const char* QORP2PHTTPThrMessage::GetMessageClassName() { return kMessageClassName; }

const char* QORP2PHTTPThrMessage::GetMessageLibraryName() { return kMessageLibraryName; }

int QORP2PHTTPThrMessage::IsAKindOf(const char* className) {
    // An equal text at another address does not match here and goes on to the base.
    if (className == kMessageClassName) return -1;
    return QORThrMessage::IsAKindOf(className);
}

int QORP2PHTTPThrMessage::IsMergeable() { return -1; }

int QORP2PHTTPThrMessage::IsDroppable() { return -1; }

QORP2PHTTPThrMessage::~QORP2PHTTPThrMessage() {
    if (Payload) std::free(Payload);
    Payload = nullptr;
}

void QORP2PHTTPThrMessage::GetData(char** data, int* length) {
    if (data) *data = Payload;
    if (length) *length = PayloadLength;
}

extern "C" QOR_EXPORT QORThrMessage* QORThrMsgCreateQORP2PHTTPThrMessage() {
    return new (std::nothrow) QORP2PHTTPThrMessage();
}
