// fuzz_request_reader - the dispatcher's request reading (QORMsgRequestReader),
// fed as the session feeds it, without a socket: heads, chunk lines with
// their extensions, trailers, pipelined requests.
//
// The input's first byte sets how many bytes arrive per read (1 to 64 KiB);
// the rest is the stream a client sends, where the three bytes 0xff, N, B
// stand for N * 128 copies of byte B, so that short inputs reach the caps
// (16 KiB and more) as well. Bytes the reader did not use wait in front of
// the next read's, as in the session's read buffer.
//
// Put must not throw; what waits for the parser stays within the caps; a
// body stays within its limit; and a request that is read whole carries no
// field that came only in its trailer.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "dispatcher/server/QORMsgRequestReader.h"

namespace {

constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::size_t kMaxStream = 1 << 20;  // expanded bytes per input, at most
constexpr unsigned char kRepeat = 0xff;
// A field that the seed inputs send only in a trailer.
constexpr const char* kTrailerOnlyField = "X-Trailer-Only";

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_request_reader: %s\n", what);
        std::abort();
    }
}

std::string Expand(const uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size && out.size() < kMaxStream; ++i) {
        if (data[i] == kRepeat && i + 2 < size) {
            out.append(std::min<std::size_t>(data[i + 1] * 128u, kMaxStream - out.size()),
                       static_cast<char>(data[i + 2]));
            i += 2;
        } else {
            out.push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t readBytes = std::size_t{1} << (data[0] % 17);
    const std::string stream = Expand(data + 1, size - 1);
    // What a body may carry on top of the chunk lines that wait with it.
    constexpr std::size_t kWaitingLimit =
        2 + QORMsgRequestReader::kChunkLineLimit + 2 + QORMsgRequestReader::kTrailerLimit;

    std::optional<QORMsgRequestReader> reader;
    std::optional<std::size_t> inHead;  // kTrailerOnlyField fields in the head read
    std::string pending;                // the read buffer: bytes not used yet
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min(readBytes, stream.size() - at);
        pending.append(stream, at, n);
        at += n;
        for (;;) {
            if (!reader) reader.emplace(kBodyLimit);
            boost::beast::error_code ec;
            const std::size_t used = reader->Put({pending.data(), pending.size()}, ec);
            Check(used <= pending.size(), "used more than it was given");
            pending.erase(0, used);
            if (reader->is_header_done() && !inHead)
                inHead = reader->get().count(kTrailerOnlyField);
            if (ec == boost::beast::http::error::need_more) {
                if (!reader->is_header_done()) {
                    Check(pending.size() < QORMsgRequestReader::kHeadLimit,
                          "a head waits past its cap");
                } else {
                    Check(pending.size() <= kWaitingLimit, "a chunk line waits past its cap");
                }
                break;
            }
            if (ec) return 0;                  // refused: the session answers and closes
            if (!reader->is_done()) continue;  // the head: its body follows
            const QORMsgRequestReader::Request request = reader->release();
            Check(request.body().size() <= kBodyLimit, "a body past its limit");
            Check(request.count(kTrailerOnlyField) == inHead.value_or(0),
                  "a trailer field was taken for one of the head");
            reader.reset();
            inHead.reset();
            if (pending.empty()) break;
        }
    }
    return 0;
}
