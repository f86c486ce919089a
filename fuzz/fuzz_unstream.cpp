// fuzz_unstream - QORThrMessage::CreateFromStream and Unstream: the flat
// form a thread message crosses a process in.
//
// The input as a block: CreateFromStream (which loads the library the
// block names, if it is a module beside the platform, and calls Unstream)
// must refuse it or make a message; a message made must stream to a block
// that makes the same block again. The input is also unstreamed straight
// into a fresh QORP2PHTTPThrMessage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/threads/QORThrMessage.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_unstream: %s\n", what);
        std::abort();
    }
}

// Stream's block, as a string; empty when it failed.
std::string Flat(QORThrMessage* message) {
    char* block = nullptr;
    int length = 0;
    if (message->Stream(&block, &length) != 0 || !block) return {};
    std::string bytes(block, static_cast<std::size_t>(length));
    std::free(block);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (QORThrMessage* message = QORThrMessage::CreateFromStream(bytes.data(), int(bytes.size()))) {
        std::string first = Flat(message);
        message->Release();
        Check(!first.empty(), "a message made from a block cannot stream");
        QORThrMessage* again = QORThrMessage::CreateFromStream(first.data(), int(first.size()));
        Check(again != nullptr, "the streamed block is refused");
        Check(Flat(again) == first, "the streamed block streams to another");
        again->Release();
    }
    if (QORThrMessage* fresh =
            QORThrMessage::CreateByName("QORP2PHTTPThrMessage", "QORComHTTPEndPoint")) {
        bytes.assign(reinterpret_cast<const char*>(data), size);
        fresh->Unstream(bytes.data(), int(bytes.size()));
        fresh->Release();
    }
    return 0;
}
