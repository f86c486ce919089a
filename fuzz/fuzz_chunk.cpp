// fuzz_chunk - the core's chunk wire form and reassembly.
//
// Three things per input:
//   1. the input as a received chunk, as it came and resealed (its CRC
//      recomputed, so that the fuzzer gets past the checksum to the length
//      checks): Parse must stay inside the bytes, and a chunk it accepts
//      must come out of Write byte for byte as it went in;
//   2. the same bytes fed to the reassembly, which must not fail;
//   3. the oracle: a message made from the input, split with the fuzzer's
//      chunk size, its chunks fed in the fuzzer's order with some repeated,
//      must complete exactly once, equal to what was split.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PReassembly.h"
#include "platform/p2p/QORP2PWire.h"

namespace {

constexpr uint32_t kMaxTotal = 1u << 20;
constexpr uint32_t kMaxChunkSize = 300;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_chunk: %s\n", what);
        std::abort();
    }
}

void ParseAndRewrite(const std::string& bytes) {
    QORP2PWire::Chunk chunk;
    if (QORP2PWire::Parse(bytes.data(), bytes.size(), kMaxTotal, &chunk) != QORP2PWire::Error::None)
        return;
    std::string again(bytes.size(), '\0');
    const int written = QORP2PWire::Write(chunk, again.data(), again.size());
    Check(written == static_cast<int>(bytes.size()), "an accepted chunk rewrites to another size");
    Check(again == bytes, "an accepted chunk rewrites to other bytes");
}

void Oracle(FuzzInput& in) {
    const uint32_t chunkSize = 1 + in.Below(kMaxChunkSize);
    const std::string sender = "s" + in.Text(8);
    const std::string subject = in.Text(16);
    const std::string type = in.Text(8);
    const bool toGroup = in.Byte() & 1;
    const std::string data = in.Text(4000);

    QORP2PWire::Chunk chunk;
    chunk.instanceId = 7;
    chunk.sequence = 1;
    chunk.chunkSize = chunkSize;
    chunk.totalLength = static_cast<uint32_t>(data.size());
    chunk.chunkCount =
        static_cast<uint32_t>(QORP2PWire::ChunkCountFor(chunk.totalLength, chunkSize));
    chunk.toGroup = toGroup;
    chunk.sender = sender;
    chunk.subject = subject;
    chunk.type = type;
    std::vector<std::string> chunks;
    for (uint32_t i = 0; i < chunk.chunkCount; ++i) {
        const uint64_t offset = uint64_t(i) * chunkSize;
        chunk.chunkIndex = i;
        chunk.slice = data.data() + offset;
        chunk.sliceLength =
            static_cast<uint32_t>(std::min<uint64_t>(chunkSize, data.size() - offset));
        std::string bytes(QORP2PWire::HeaderBytes(chunk) + chunk.sliceLength, '\0');
        Check(QORP2PWire::Write(chunk, bytes.data(), bytes.size()) == int(bytes.size()),
              "Write refused a chunk it sized");
        chunks.push_back(bytes);
    }
    // The fuzzer's order, with some chunks repeated (at most as many
    // repeats as chunks; an input that ran out repeats nothing).
    std::vector<std::string> order;
    std::size_t repeats = chunks.size();
    while (!chunks.empty()) {
        const uint32_t pick = in.Below(static_cast<uint32_t>(chunks.size()));
        order.push_back(chunks[pick]);
        const bool repeat = !in.Empty() && in.Byte() % 4 == 0 && repeats > 0;
        if (repeat)
            --repeats;
        else
            chunks.erase(chunks.begin() + pick);
    }
    QORP2PReassembly& reassembly = QORP2PReassembly::Instance();
    reassembly.Clear();
    int completed = 0;
    for (const std::string& bytes : order) {
        QORP2PReassembly::Message message;
        // Another local name: the peer's own group messages are dropped.
        const auto outcome =
            reassembly.Add(bytes.data(), static_cast<int>(bytes.size()), "local", &message);
        Check(outcome != QORP2PReassembly::Outcome::Malformed, "a chunk Write made was malformed");
        if (outcome != QORP2PReassembly::Outcome::Completed) continue;
        ++completed;
        // A message of one chunk is handed over as a view of that chunk.
        Check(message.bytes == std::string_view(data),
              "the completed message differs from what was split");
        Check(message.sender == sender && message.subject == subject && message.type == type &&
                  message.toGroup == toGroup,
              "the completed message's texts differ");
    }
    Check(completed == 1, "the message did not complete exactly once");
    reassembly.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Caps far below the defaults: what the fuzzer forges must not make the
    // reassembly hold hundreds of megabytes between runs.
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.maxMessageBytes = kMaxTotal;
    settings.maxIncompleteBytes = 4 * kMaxTotal;
    settings.maxIncompleteMessages = 16;
    QORP2PCoreSettings::Set(settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ParseAndRewrite(bytes);
    std::string sealed = bytes;
    if (sealed.size() >= QORP2PWire::kFixedBytes) {
        QORP2PWire::Reseal(sealed.data(), sealed.size());
        ParseAndRewrite(sealed);
        QORP2PReassembly::Message message;
        QORP2PReassembly::Instance().Add(sealed.data(), static_cast<int>(sealed.size()), "local",
                                         &message);
        QORP2PReassembly::Instance().Clear();
    }
    FuzzInput in(data, size);
    Oracle(in);
    return 0;
}
