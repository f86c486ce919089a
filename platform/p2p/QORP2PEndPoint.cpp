#include "platform/p2p/QORP2PEndPoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PFailure.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/p2p/QORP2PReassembly.h"
#include "platform/p2p/QORP2PSendProgress.h"
#include "platform/p2p/QORP2PWire.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORSystem.h"

namespace {

// Dispatch's answer for a chunk dropped on purpose (a duplicate, an own
// group message): not an error, and not taken either.
const long kChunkIgnored = 1;

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Drawn once per process, so that message ids of a restarted sender do not
// meet those of its earlier run in the receivers' record of delivered ids.
uint64_t InstanceId() {
    static const uint64_t id = [] {
        uint64_t random = 0;
        if (!QORSystem::RandomBytes(&random, sizeof(random))) {
            // No entropy source: time and pid still differ between runs.
            random = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (uint64_t(QORSystem::ProcessId()) << 32);
        }
        return Mix(random);
    }();
    return id;
}

uint64_t NextSequence() {
    static std::atomic<uint64_t> sequence{0};
    return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The sending thread's chunk buffer, kept from one send to the next. Made
// and freed per message, a 64 KiB buffer sat at the top of the heap: its
// free made glibc give the top back and the next send take it again (brk
// and fresh page faults around every chunk). It grows to the largest chunk
// the thread has sent and is freed when the thread ends.
struct ChunkBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    bool inUse = false;  // a send on this thread is using it now
};

ChunkBuffer& ThreadChunkBuffer() {
    thread_local ChunkBuffer buffer;
    return buffer;
}

// Lends the thread's buffer, with room for `bytes`, for one send. A send
// made from inside a Transmit on the same thread (a transport that sends
// while it sends) gets a buffer of its own: the outer send's chunk may still
// be tried again from the kept one. Write fills every byte it hands over, so
// neither is zeroed. Throws std::bad_alloc as make_unique does.
class ChunkBufferLoan {
  public:
    explicit ChunkBufferLoan(std::size_t bytes) {
        ChunkBuffer& kept = ThreadChunkBuffer();
        if (kept.inUse) {
            own_ = std::make_unique_for_overwrite<char[]>(bytes);
            data_ = own_.get();
            return;
        }
        if (kept.capacity < bytes) {
            kept.bytes.reset();  // the old one goes first: never two at once
            kept.capacity = 0;
            kept.bytes = std::make_unique_for_overwrite<char[]>(bytes);
            kept.capacity = bytes;
        }
        kept.inUse = true;
        kept_ = &kept;
        data_ = kept.bytes.get();
    }
    ~ChunkBufferLoan() {
        if (kept_) kept_->inUse = false;
    }
    ChunkBufferLoan(const ChunkBufferLoan&) = delete;
    ChunkBufferLoan& operator=(const ChunkBufferLoan&) = delete;

    char* Data() const { return data_; }

  private:
    ChunkBuffer* kept_ = nullptr;
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
};

}  // namespace

QORP2PEndPoint::QORP2PEndPoint() = default;

QORP2PEndPoint::~QORP2PEndPoint() {
    // The transports never free the address text; a repeated Open frees the
    // copy it replaces, so what is here now is the only one left.
    std::free(AddressText);
    AddressText = nullptr;
    std::free(EndPointAdrs);
    EndPointAdrs = nullptr;
}

long QORP2PEndPoint::Initialize() {
    if (EndPointAdrs != nullptr) return S_OK;  // made by an earlier Open
    if (QORAllocationSeam::ShouldFail()) return E_OUTOFMEMORY;
    EndPointAdrs = static_cast<EndPointAddress*>(std::calloc(1, sizeof(EndPointAddress)));
    return EndPointAdrs ? S_OK : E_OUTOFMEMORY;
}

long QORP2PEndPoint::SplitAndSend(QORUnicodeString& subject, const char* type, char* data,
                                  int length, QORP2PEndPointInfo* endPoint, QORP2PPeerInfo* peer) {
    if (length < 0 || (data == nullptr && length > 0)) return E_FAIL;
    const QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    // The receivers refuse it; better said here than by silence there.
    if (uint32_t(length) > settings.maxMessageBytes) {
        QORP2PFailure::Set("the message is " + std::to_string(length) +
                           " bytes, above this peer's limit of " +
                           QORP2PFailure::Bytes(settings.maxMessageBytes) + " (nothing was sent)");
        return E_FAIL;
    }

    QORP2PHeader header;
    const HRESULT initialized = InitHeader(subject, type, data, length, &header);
    if (FAILED(initialized)) return initialized;
    if (!header.IsInitialized()) return E_FAIL;

    // The chunk's texts point into these for the whole send.
    const std::string sender = QORP2PPeer::LocalNameUtf8();
    const std::string subjectText = header.GetSubject().ConvertToChar();
    const std::string typeText = header.GetType() ? header.GetType() : "";

    QORP2PWire::Chunk chunk;
    chunk.instanceId = InstanceId();
    chunk.sequence = NextSequence();
    chunk.chunkSize = settings.chunkBytes;
    chunk.totalLength = uint32_t(length);
    chunk.chunkCount = uint32_t(QORP2PWire::ChunkCountFor(chunk.totalLength, chunk.chunkSize));
    chunk.toGroup = header.GetGroupFlag() != 0;
    chunk.originAddress = header.GetOriginAddress();
    chunk.originPort = header.GetOriginPort();
    chunk.sender = sender;
    chunk.subject = subjectText;
    chunk.type = typeText;

    const int headerBytes = QORP2PWire::HeaderBytes(chunk);
    if (headerBytes < 0) return E_FAIL;  // a text too long for the wire
    // One buffer for every chunk, the thread's kept one: Transmit is done
    // with it when it returns, and each chunk hands over only the bytes
    // Write wrote for it, never what a longer chunk left behind.
    const std::size_t bufferBytes =
        std::size_t(headerBytes) + std::min<uint32_t>(chunk.chunkSize, chunk.totalLength);
    const ChunkBufferLoan buffer(bufferBytes);
    QORUnicodeString* peerName = peer ? &peer->GetPeerName() : nullptr;

    for (uint32_t index = 0; index < chunk.chunkCount; ++index) {
        const uint64_t offset = uint64_t(index) * chunk.chunkSize;
        chunk.chunkIndex = index;
        chunk.slice = data ? data + offset : nullptr;
        chunk.sliceLength =
            uint32_t(std::min<uint64_t>(chunk.chunkSize, chunk.totalLength - offset));
        const int written = QORP2PWire::Write(chunk, buffer.Data(), bufferBytes);
        if (written < 0) return E_FAIL;
        const HRESULT sent =
            Transmit(&header, int(index), buffer.Data(), written, endPoint, peerName);
        // The rest would arrive as a message that never completes.
        if (FAILED(sent)) return sent;
        QORP2PSendProgress::Report(std::size_t(offset) + chunk.sliceLength, chunk.totalLength);
    }
    return S_OK;
}

long QORP2PEndPoint::Dispatch(char*& payload, int length) {
    QORP2PReassembly::Message message;
    const QORP2PReassembly::Outcome outcome =
        QORP2PReassembly::Instance().Add(payload, length, QORP2PPeer::LocalNameUtf8(), &message);
    switch (outcome) {
        case QORP2PReassembly::Outcome::Completed: {
            QORP2PReceivedMessage received{message.sender.c_str(),  message.toGroup,
                                           message.subject.c_str(), message.type.c_str(),
                                           message.bytes.data(),    message.bytes.size()};
            QORP2PPeer::Deliver(received);
            return S_OK;
        }
        case QORP2PReassembly::Outcome::Stored:
            return S_OK;
        case QORP2PReassembly::Outcome::Duplicate:
        case QORP2PReassembly::Outcome::OwnGroup:
            return kChunkIgnored;
        case QORP2PReassembly::Outcome::Malformed:
        case QORP2PReassembly::Outcome::TooLarge:
        case QORP2PReassembly::Outcome::Evicted:
            break;
    }
    return E_FAIL;
}
