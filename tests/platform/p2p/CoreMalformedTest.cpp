// Chunks that are cut short, garbled or lie about their lengths: each is
// dropped and counted, nothing is delivered, and (under the sanitizer
// builds) nothing is read past the chunk's own heap block.
#include <functional>

#include "platform/p2p/QORP2PWire.h"
#include "tests/platform/p2p/CoreTestSupport.h"

namespace {

class CoreMalformedChunk : public CoreFixture {};

// Writes the high byte first, as the chunk header stores its numbers: 0xFFF0 becomes 0xFF, 0xF0.
// The offset is not checked, so both bytes must already lie inside the vector.
void Put16(std::vector<char>& b, int offset, uint16_t v) {
    b[offset] = char(v >> 8);
    b[offset + 1] = char(v);
}
// The shifts run 24, 16, 8, 0, so the highest byte comes first: 120 is stored as 0, 0, 0, 0x78.
// All four bytes must exist.
void Put32(std::vector<char>& b, int offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = char(v >> (24 - 8 * i));
}
uint32_t Get32(const std::vector<char>& b, int offset) {
    uint32_t v = 0;
    // The cast matters where char is signed: a byte such as 0xC4 would otherwise widen to
    // 0xFFFFFFC4 and set all the bits above it.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[offset + i]);
    return v;
}

// A slow but simple reference for the library's CRC-32: it starts from all ones, takes the low bit
// of each byte first and inverts the result. Keep it free of tables and word-wide steps, since it
// must not share a mistake with the code it checks.
uint32_t BitwiseCrc32(const char* data, std::size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        // One step per bit: the register moves right, and the polynomial is mixed in when the bit
        // that falls out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

TEST(CoreWire, Crc32MatchesTheStandardCheckValueAtEveryAlignment) {
    // The published check value for these nine digits ties the library to the standard, so that
    // agreement with the reference below is not the only evidence.
    EXPECT_EQ(QORP2PWire::Crc32("123456789", 9), 0xCBF43926u);
    // Against a bit-at-a-time reference: every short length and start offset
    // (the word-wide steps and their tails), then chunk-sized runs, where
    // the library switches to its wide loop.
    std::string data;
    // Because 37 is odd, these 70 bytes all differ, so reading the wrong byte or the wrong order
    // changes the checksum.
    for (int i = 0; i < 70; ++i) data.push_back(char(i * 37 + 11));
    // Length 0 is included at each offset; both functions must then give 0, the inverse of the
    // all-ones start.
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t length = 0; offset + length <= data.size(); ++length)
            EXPECT_EQ(QORP2PWire::Crc32(data.data() + offset, length),
                      BitwiseCrc32(data.data() + offset, length))
                << "offset " << offset << " length " << length;
    std::string large(65536 + 200, '\0');
    // The first term alone repeats every 256 bytes, and the shifted one changes its value every
    // 512, so skipped or exchanged blocks would not go unnoticed.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = char(i * 131 + (i >> 9));
    // The runs start at byte 3, off any word boundary. The last is 65733 bytes long and ends
    // exactly at the end of the 65736-byte buffer, so a wide loop that reads too far leaves the
    // string.
    for (std::size_t length : {std::size_t(4096), std::size_t(65536 + 74), large.size() - 3})
        EXPECT_EQ(QORP2PWire::Crc32(large.data() + 3, length),
                  BitwiseCrc32(large.data() + 3, length))
            << "length " << length;
    // Chaining: a CRC carried over two calls is that of the whole run.
    EXPECT_EQ(QORP2PWire::Crc32(large.data() + 1000, large.size() - 1000,
                                QORP2PWire::Crc32(large.data(), 1000)),
              BitwiseCrc32(large.data(), large.size()));
}

TEST(CoreWire, AKnownChunkKeepsItsBytesAndChecksum) {
    // Written by an earlier release: peers of different builds must agree
    // on every byte, the checksum included.
    std::string slice;
    for (int i = 0; i < 1000; ++i) slice.push_back(char(i * 7 + 3));
    QORP2PWire::Chunk chunk;
    chunk.instanceId = 0x0102030405060708ull;
    chunk.sequence = 42;
    // The numbers must fit one another, as Parse compares them: 2500 bytes in chunks of 1000 make
    // three slices of 1000, 1000 and 500, and index 1 is a full one.
    chunk.chunkIndex = 1;
    chunk.chunkCount = 3;
    chunk.chunkSize = 1000;
    chunk.totalLength = 2500;
    chunk.originAddress = 0x7F000001u;
    chunk.originPort = 8080;
    chunk.sender = "alice";
    chunk.subject = "s";
    chunk.type = "t";
    chunk.slice = slice.data();
    chunk.sliceLength = 1000;
    std::vector<char> bytes(2000);
    const int n = QORP2PWire::Write(chunk, bytes.data(), bytes.size());
    ASSERT_EQ(n, QORP2PWire::kFixedBytes + 7 + 1000);
    // Write returns the bytes it used, 1067 of the 2000. The rest must go before Parse, which
    // takes the given length as the chunk's and refuses surplus bytes.
    bytes.resize(std::size_t(n));
    // Spelled out instead of built with the library, so a change to the layout cannot alter both
    // sides alike. If this fails after a change to Write, peers with the old code would no longer
    // understand the new chunks.
    const unsigned char head[] = {
        'Q', 'P', '2',  'P',  1,    0, 0, 67, 0x32, 0xA7, 0x6C, 0x46, 1, 2, 3, 4, 5, 6, 7,    8,
        0,   0,   0,    0,    0,    0, 0, 42, 0,    0,    0,    1,    0, 0, 0, 3, 0, 0, 0x03, 0xE8,
        0,   0,   0x09, 0xC4, 0x7F, 0, 0, 1,  0x1F, 0x90, 0,    5,    0, 1, 0, 1, 0, 0, 0x03, 0xE8};
    for (std::size_t i = 0; i < sizeof head; ++i)
        EXPECT_EQ(static_cast<unsigned char>(bytes[i]), head[i]) << "byte " << i;
    // The texts follow the fixed header with no separator and no NUL; the lengths in the header
    // alone tell where "alice" ends and "s" begins.
    EXPECT_EQ(std::string(bytes.data() + 60, 7), "alicest");
    EXPECT_EQ(std::string(bytes.data() + 67, 1000), slice);
    QORP2PWire::Chunk parsed;
    EXPECT_EQ(QORP2PWire::Parse(bytes.data(), bytes.size(), 1u << 20, &parsed),
              QORP2PWire::Error::None);
}

// Takes one good chunk, spoils a fresh copy of it for each case and feeds all copies to the same
// receiver. After each one the counters must have moved by exactly one and no message may have
// been started. At the end the genuine chunks go to that same receiver.
TEST_F(CoreMalformedChunk, EachCorruptionIsDroppedCountedAndNeverDelivered) {
    SetChunkBytes(100);
    // The middle chunk of three: every field has a neighbour to disagree with.
    auto chunks = SendAs("bob", false, Pattern(250), "subject", "type");
    ASSERT_EQ(chunks.size(), 3u);
    const std::vector<char> good = chunks[1].bytes;
    // The texts are "bob", "subject" and "type", 14 bytes in all, so the header takes 74 bytes and
    // the whole chunk 174. The cases that cut or misstate lengths are built around this figure.
    const int header = QORP2PWire::kFixedBytes + 3 + 7 + 4;
    ASSERT_EQ(good.size(), std::size_t(header + 100));

    using Mutation = std::function<void(std::vector<char>&)>;
    struct Case {
        const char* name;
        Mutation mutate;
        bool reseal;  // recompute the checksum, so the edit reaches the length checks
        // Says which counter must move: chunksTooLarge when true, otherwise chunksMalformed.
        bool tooLarge = false;
    };
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }, false},
        {"ten bytes", [](auto& b) { b.resize(10); }, false},
        {"fixed header less one", [](auto& b) { b.resize(QORP2PWire::kFixedBytes - 1); }, false},
        {"cut inside the texts", [](auto& b) { b.resize(QORP2PWire::kFixedBytes + 5); }, true},
        {"cut at the slice", [&](auto& b) { b.resize(header); }, true},
        {"slice one byte short", [](auto& b) { b.pop_back(); }, true},
        {"slice one byte short, not resealed", [](auto& b) { b.pop_back(); }, false},
        {"one byte too many", [](auto& b) { b.push_back('x'); }, true},
        {"bad magic", [](auto& b) { b[0] = 'X'; }, true},
        {"version 2", [](auto& b) { b[QORP2PWire::kOffVersion] = 2; }, true},
        {"unknown flag", [](auto& b) { b[QORP2PWire::kOffFlags] = char(0x80); }, true},
        {"slice byte flipped", [](auto& b) { b.back() ^= 0x01; }, false},
        {"sequence flipped", [](auto& b) { b[QORP2PWire::kOffSequence + 7] ^= 0x40; }, false},
        {"checksum flipped", [](auto& b) { b[QORP2PWire::kOffCrc] ^= 0x01; }, false},
        {"header length +1",
         [&](auto& b) { Put16(b, QORP2PWire::kOffHeaderLength, uint16_t(header + 1)); }, true},
        {"header length -1",
         [&](auto& b) { Put16(b, QORP2PWire::kOffHeaderLength, uint16_t(header - 1)); }, true},
        {"header length 0xFFFF", [](auto& b) { Put16(b, QORP2PWire::kOffHeaderLength, 0xFFFF); },
         true},
        {"sender length beyond the chunk",
         [](auto& b) { Put16(b, QORP2PWire::kOffSenderLength, 0xFFFF); }, true},
        {"subject length beyond the chunk",
         [](auto& b) { Put16(b, QORP2PWire::kOffSubjectLength, 0xFFF0); }, true},
        {"type length beyond the chunk",
         [](auto& b) { Put16(b, QORP2PWire::kOffTypeLength, 0x8000); }, true},
        {"slice length +1",
         [](auto& b) {
             // The slice then claims 101 bytes while 100 follow the header, so trusting the field
             // would read one byte past the chunk.
             Put32(b, QORP2PWire::kOffSliceLength, Get32(b, QORP2PWire::kOffSliceLength) + 1);
         },
         true},
        {"slice length 0xFFFFFFFF",
         [](auto& b) { Put32(b, QORP2PWire::kOffSliceLength, 0xFFFFFFFFu); }, true},
        {"chunk count 0", [](auto& b) { Put32(b, QORP2PWire::kOffChunkCount, 0); }, true},
        {"chunk count 99", [](auto& b) { Put32(b, QORP2PWire::kOffChunkCount, 99); }, true},
        {"chunk index = count", [](auto& b) { Put32(b, QORP2PWire::kOffChunkIndex, 3); }, true},
        {"chunk index 0xFFFFFFFF",
         [](auto& b) { Put32(b, QORP2PWire::kOffChunkIndex, 0xFFFFFFFFu); }, true},
        {"chunk index of the short last chunk",
         [](auto& b) { Put32(b, QORP2PWire::kOffChunkIndex, 2); }, true},
        {"chunk size 0", [](auto& b) { Put32(b, QORP2PWire::kOffChunkSize, 0); }, true},
        {"chunk size 1", [](auto& b) { Put32(b, QORP2PWire::kOffChunkSize, 1); }, true},
        {"chunk size larger than its slice, count kept",
         [](auto& b) { Put32(b, QORP2PWire::kOffChunkSize, 120); }, true},
        {"total length shorter than the chunk's offset",
         [](auto& b) { Put32(b, QORP2PWire::kOffTotalLength, 50); }, true},
        {"total length 0 with a slice",
         [](auto& b) {
             // Count and index are changed along with the total so that they suit an empty message
             // sent as a single chunk. What remains wrong is the slice of 100 bytes in a message
             // of length 0.
             Put32(b, QORP2PWire::kOffTotalLength, 0);
             Put32(b, QORP2PWire::kOffChunkCount, 1);
             Put32(b, QORP2PWire::kOffChunkIndex, 0);
         },
         true},
        {"total length 0xFFFFFFFF",
         [](auto& b) { Put32(b, QORP2PWire::kOffTotalLength, 0xFFFFFFFFu); }, true, true},
    };

    CoreMemoryEndPoint receiver(false);
    uint64_t expectedMalformed = 0;
    uint64_t expectedTooLarge = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that the corruptions do not add up.
        std::vector<char> bytes = good;
        c.mutate(bytes);
        // The checksum lies in the fixed header, so a shorter vector has no room for one and is
        // fed as it is.
        if (c.reseal && bytes.size() >= std::size_t(QORP2PWire::kFixedBytes))
            QORP2PWire::Reseal(bytes.data(), bytes.size());
        EXPECT_LT(receiver.Feed(bytes), 0);
        (c.tooLarge ? expectedTooLarge : expectedMalformed) += 1;
        // Read after each case rather than once at the end, so a miscount is reported under the
        // name of the chunk that caused it.
        const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
        EXPECT_EQ(counters.chunksMalformed, expectedMalformed);
        EXPECT_EQ(counters.chunksTooLarge, expectedTooLarge);
        EXPECT_EQ(counters.incompleteMessages, 0u) << "a bad chunk must not start a message";
    }

    // Pointer and length as the transport could pass them.
    char* none = nullptr;
    // Null is refused both with length 0 and with a length that claims 100 bytes. Together with
    // the negative length on a real block below, that makes the three further malformed chunks.
    EXPECT_LT(receiver.DispatchAs(none, 0), 0);
    EXPECT_LT(receiver.DispatchAs(none, 100), 0);
    std::vector<char> copy = good;
    char* payload = copy.data();
    EXPECT_LT(receiver.DispatchAs(payload, -1), 0);
    EXPECT_EQ(QORP2PCoreCounters::Get().chunksMalformed, expectedMalformed + 3);
    EXPECT_TRUE(received.empty());

    // Nothing was poisoned: the genuine chunks still make the message.
    for (const auto& chunk : chunks) EXPECT_EQ(receiver.Feed(chunk.bytes), S_OK);
    // The corrupted copies came from this very message, most of them with its id intact. If one
    // had taken the place of the true second chunk or marked it as seen, the message would be
    // missing or its data wrong.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].data == Pattern(250));
}

TEST_F(CoreMalformedChunk, AChunkThatDisagreesWithItsMessageIsDropped) {
    SetChunkBytes(100);
    auto chunks = SendAs("bob", false, Pattern(250), "subject", "type");
    CoreMemoryEndPoint receiver(false);
    // The first chunk opens the message, and with it the receiver learns the subject that later
    // chunks must match.
    ASSERT_EQ(receiver.Feed(chunks[0].bytes), S_OK);

    // Well formed on its own, but claims another subject for the same id.
    QORP2PWire::Chunk forged;
    ASSERT_EQ(QORP2PWire::Parse(chunks[1].bytes.data(), chunks[1].bytes.size(), 1000, &forged),
              QORP2PWire::Error::None);
    // Changing the parsed chunk and writing it anew gives it correct lengths and a valid checksum,
    // so only the comparison with the open message can refuse it.
    forged.subject = "other";
    // "other" is two letters shorter than "subject", so the result needs two bytes less than the
    // original and the 8 extra are spare. The unused end is cut off below, as surplus bytes alone
    // would make the chunk malformed.
    std::vector<char> bytes(chunks[1].bytes.size() + 8);
    const int written = QORP2PWire::Write(forged, bytes.data(), bytes.size());
    ASSERT_GT(written, 0);
    bytes.resize(std::size_t(written));
    EXPECT_LT(receiver.Feed(bytes), 0);
    EXPECT_EQ(QORP2PCoreCounters::Get().chunksMalformed, 1u);

    // The message itself survives and completes with its true chunks.
    EXPECT_EQ(receiver.Feed(chunks[1].bytes), S_OK);
    EXPECT_EQ(receiver.Feed(chunks[2].bytes), S_OK);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].subject, "subject");
}

// Each chunk states the length of the whole message, so the receiver can refuse it from the first
// chunk on without collecting anything.
TEST_F(CoreMalformedChunk, MessagesAboveTheSizeCapAreRefused) {
    SetChunkBytes(100);
    auto chunks = SendAs("bob", false, Pattern(1000));
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    // One byte below the message's 1000. The cap is lowered after SendAs has produced the chunks,
    // so the refusals below come from the receiving side.
    settings.maxMessageBytes = 999;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    CoreMemoryEndPoint receiver(false);
    for (const auto& chunk : chunks) EXPECT_LT(receiver.Feed(chunk.bytes), 0);
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    // The counter counts chunks, not messages: 1000 bytes in chunks of 100 make ten refusals for
    // this one message.
    EXPECT_EQ(counters.chunksTooLarge, chunks.size());
    EXPECT_EQ(counters.incompleteBytes, 0u);
    EXPECT_TRUE(received.empty());
}

}  // namespace

namespace {

// Rewrites a genuine chunk with another shape, resealed: each forgery is well
// formed on its own, so only reassembly can catch it.
std::vector<char> Forge(const std::vector<char>& genuine,
                        const std::function<void(QORP2PWire::Chunk&)>& edit,
                        std::string* sliceStore) {
    QORP2PWire::Chunk chunk;
    EXPECT_EQ(QORP2PWire::Parse(genuine.data(), genuine.size(), UINT32_MAX, &chunk),
              QORP2PWire::Error::None);
    edit(chunk);
    sliceStore->assign(chunk.sliceLength, 'F');
    chunk.slice = sliceStore->data();
    std::vector<char> bytes(QORP2PWire::kFixedBytes + 1024 + chunk.sliceLength);
    const int written = QORP2PWire::Write(chunk, bytes.data(), bytes.size());
    EXPECT_GT(written, 0);
    bytes.resize(std::size_t(written > 0 ? written : 0));
    return bytes;
}

// A header that lies about the message's shape must never steer a slice
// outside the buffer made for the message, nor make the receiver hold more
// than its byte cap: each lie is refused with a count, and the genuine
// chunks still make the message.
TEST_F(CoreMalformedChunk, AChunkLyingAboutItsMessagesShapeIsRefusedWithinTheCaps) {
    SetChunkBytes(10);
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.maxIncompleteBytes = 64 * 1024;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    struct Case {
        const char* name;
        std::function<void(QORP2PWire::Chunk&)> edit;
        bool firstOfItsMessage;  // forged before any genuine chunk came
        uint64_t malformed;      // counted as malformed, or else as evicted
    };
    const Case cases[] = {
        // Beyond the buffer the first chunk made: a larger total, and an
        // index past the real end.
        {"a larger total, far index",
         [](auto& c) {
             c.totalLength = 10'000;
             c.chunkCount = 1000;
             c.chunkIndex = 900;
         },
         false, 1},
        {"a larger chunk size",
         [](auto& c) {
             c.chunkSize = 20;
             c.chunkCount = 2;
             c.chunkIndex = 1;
         },
         false, 1},
        {"a smaller total",
         [](auto& c) {
             c.totalLength = 20;
             c.chunkCount = 2;
         },
         false, 1},
        // A first chunk whose claimed total is above the byte cap: refused
        // before a buffer of that size is made.
        {"a total above the byte cap",
         [](auto& c) {
             c.sequence += 1000;
             c.totalLength = 10'000'000;
             c.chunkCount = 1'000'000;
         },
         true, 0},
    };
    CoreMemoryEndPoint receiver(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        auto chunks = SendAs("bob", false, Pattern(30));
        ASSERT_EQ(chunks.size(), 3u);
        const QORP2PCoreCounts before = QORP2PCoreCounters::Get();
        if (!c.firstOfItsMessage) {
            ASSERT_EQ(receiver.Feed(chunks[0].bytes), S_OK);
        }
        std::string slice;
        EXPECT_LT(receiver.Feed(Forge(chunks[1].bytes, c.edit, &slice)), 0);
        const QORP2PCoreCounts after = QORP2PCoreCounters::Get();
        EXPECT_EQ(after.chunksMalformed - before.chunksMalformed, c.malformed);
        EXPECT_EQ(after.messagesEvicted - before.messagesEvicted, 1 - c.malformed);
        EXPECT_LE(after.incompleteBytes, settings.maxIncompleteBytes);
        // Nothing of the forgery reaches the message.
        for (const auto& chunk : chunks) receiver.Feed(chunk.bytes);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(received[0].data == Pattern(30));
    }
}

// Chunks in any order, some twice, make the message once and exactly; a
// chunk of it that comes again after delivery is a duplicate.
TEST_F(CoreMalformedChunk, ChunksInAnyOrderAndTwiceJoinIntoTheExactMessage) {
    SetChunkBytes(7);
    const std::string data = Pattern(7 * 9 + 3);
    auto chunks = SendAs("bob", false, data);
    ASSERT_EQ(chunks.size(), 10u);
    CoreMemoryEndPoint receiver(false);
    const int order[] = {9, 3, 3, 0, 8, 1, 9, 2, 7, 4, 6};
    for (int i : order) receiver.Feed(chunks[std::size_t(i)].bytes);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(receiver.Feed(chunks[5].bytes), S_OK);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].data == data);
    EXPECT_EQ(receiver.Feed(chunks[5].bytes), 1);
    const QORP2PCoreCounts counts = QORP2PCoreCounters::Get();
    EXPECT_EQ(counts.chunksDuplicate, 3u);
    EXPECT_EQ(counts.incompleteBytes, 0u);
    EXPECT_EQ(counts.incompleteMessages, 0u);
}

}  // namespace
