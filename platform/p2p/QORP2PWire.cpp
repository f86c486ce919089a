/*
 * Writes a chunk to bytes and reads it back. Write checks that everything fits, fills the fixed
 * fields, texts and slice, and ends with Reseal, which computes the CRC. Parse goes the other way:
 * first magic, version and flags, then the CRC, then the lengths against each other, and last the
 * chunk's place in its message, which rests on ChunkCountFor. A change to a field's offset, width
 * or order has to be made in both Write and Parse.
 */
#include "platform/p2p/QORP2PWire.h"

#if defined(QOR_CRC32_ISAL)
#include <isa-l/crc.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cstring>

namespace {

void Put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void Put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}

void Put64(char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}

uint16_t Get16(const char* p) {
    // Read as unsigned: where char is signed, a byte of 0x80 or more would turn negative and spoil
    // the bits above it.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

uint32_t Get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // The high byte is widened before the shift, since u[0] << 24 as an int overflows from 0x80
    // on.
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

uint64_t Get64(const char* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }

}  // namespace

uint32_t QORP2PWire::Crc32(const void* data, std::size_t length, uint32_t crc) {
    // The CRC covers every byte of every chunk on both sides. ISA-L's
    // gzip CRC is the same IEEE polynomial and conditioning as zlib's
    // crc32, and its carry-less-multiply folding runs about ten times
    // faster than zlib's word-at-a-time loop (1.5 against 18 us for 64 KiB
    // here). Windows builds keep zlib's.
#if defined(QOR_CRC32_ISAL)
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data),
                           static_cast<uint64_t>(length));
#else
    // crc carries on from an earlier result, so data can be summed in pieces. crc32_z takes a
    // size_t length, where crc32 takes a uInt.
    return static_cast<uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
#endif
}

uint64_t QORP2PWire::ChunkCountFor(uint64_t totalLength, uint64_t chunkSize) {
    if (totalLength == 0) return 1;
    if (chunkSize == 0) return 0;
    // Rounds up: 10 bytes in slices of 4 give 13 / 4 = 3 chunks. In 64 bits the sum of two 32-bit
    // lengths cannot overflow.
    return (totalLength + chunkSize - 1) / chunkSize;
}

int QORP2PWire::HeaderBytes(const Chunk& chunk) {
    if (chunk.sender.size() > kMaxTextBytes || chunk.subject.size() > kMaxTextBytes ||
        chunk.type.size() > kMaxTextBytes)
        return -1;
    return kFixedBytes +
           static_cast<int>(chunk.sender.size() + chunk.subject.size() + chunk.type.size());
}

int QORP2PWire::Write(const Chunk& chunk, char* out, std::size_t capacity) {
    const int headerBytes = HeaderBytes(chunk);
    if (headerBytes < 0 || out == nullptr) return -1;
    if (chunk.sliceLength > 0 && chunk.slice == nullptr) return -1;
    const std::size_t total = std::size_t(headerBytes) + chunk.sliceLength;
    // The result is an int, so total may not exceed its largest value. Nothing has been written to
    // out up to here, so a refusal leaves it untouched.
    if (total > capacity || total > 0x7FFFFFFFu) return -1;

    Put32(out + kOffMagic, kMagic);
    out[kOffVersion] = static_cast<char>(kVersion);
    out[kOffFlags] = static_cast<char>(chunk.toGroup ? kFlagGroup : 0);
    Put16(out + kOffHeaderLength, static_cast<uint16_t>(headerBytes));
    Put64(out + kOffInstance, chunk.instanceId);
    Put64(out + kOffSequence, chunk.sequence);
    Put32(out + kOffChunkIndex, chunk.chunkIndex);
    Put32(out + kOffChunkCount, chunk.chunkCount);
    Put32(out + kOffChunkSize, chunk.chunkSize);
    Put32(out + kOffTotalLength, chunk.totalLength);
    Put32(out + kOffOriginAddress, chunk.originAddress);
    Put16(out + kOffOriginPort, chunk.originPort);
    Put16(out + kOffSenderLength, static_cast<uint16_t>(chunk.sender.size()));
    Put16(out + kOffSubjectLength, static_cast<uint16_t>(chunk.subject.size()));
    Put16(out + kOffTypeLength, static_cast<uint16_t>(chunk.type.size()));
    Put32(out + kOffSliceLength, chunk.sliceLength);
    char* p = out + kFixedBytes;
    for (std::string_view text : {chunk.sender, chunk.subject, chunk.type}) {
        // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
        if (!text.empty()) std::memcpy(p, text.data(), text.size());
        p += text.size();
    }
    if (chunk.sliceLength > 0) std::memcpy(p, chunk.slice, chunk.sliceLength);
    // Comes last, because the CRC covers the texts, the slice and the fields from kOffInstance on.
    Reseal(out, total);
    return static_cast<int>(total);
}

void QORP2PWire::Reseal(char* bytes, std::size_t length) {
    if (bytes == nullptr || length < std::size_t(kFixedBytes)) return;
    // The CRC field lies before kOffInstance, so its old content does not enter the sum.
    Put32(bytes + kOffCrc, Crc32(bytes + kOffInstance, length - kOffInstance));
}

QORP2PWire::Error QORP2PWire::Parse(const char* bytes, std::size_t length, uint32_t maxTotalLength,
                                    Chunk* out) {
    // Every fixed field lies within kFixedBytes, so the reads up to the texts need no further
    // length check.
    if (bytes == nullptr || out == nullptr || length < std::size_t(kFixedBytes))
        return Error::TooShort;
    if (Get32(bytes + kOffMagic) != kMagic) return Error::BadMagic;
    if (static_cast<uint8_t>(bytes[kOffVersion]) != kVersion) return Error::BadVersion;
    const uint8_t flags = static_cast<uint8_t>(bytes[kOffFlags]);
    if (flags & ~kFlagGroup) return Error::BadFlags;
    if (Get32(bytes + kOffCrc) != Crc32(bytes + kOffInstance, length - kOffInstance))
        return Error::BadChecksum;

    // The checksum only proves the bytes are what the sender wrote, not that
    // the sender wrote sense: every length is still checked.
    const std::size_t senderLength = Get16(bytes + kOffSenderLength);
    const std::size_t subjectLength = Get16(bytes + kOffSubjectLength);
    const std::size_t typeLength = Get16(bytes + kOffTypeLength);
    const std::size_t headerLength = Get16(bytes + kOffHeaderLength);
    // Texts of 5, 7 and 4 bytes need a header length of 76. The second test keeps the subtraction
    // below from wrapping.
    if (headerLength != kFixedBytes + senderLength + subjectLength + typeLength ||
        headerLength > length)
        return Error::BadHeaderLength;
    const uint32_t sliceLength = Get32(bytes + kOffSliceLength);
    if (sliceLength != length - headerLength) return Error::BadSliceLength;

    // Filled locally, so that on an error *out keeps what it had.
    Chunk c;
    c.instanceId = Get64(bytes + kOffInstance);
    c.sequence = Get64(bytes + kOffSequence);
    c.chunkIndex = Get32(bytes + kOffChunkIndex);
    c.chunkCount = Get32(bytes + kOffChunkCount);
    c.chunkSize = Get32(bytes + kOffChunkSize);
    c.totalLength = Get32(bytes + kOffTotalLength);
    c.toGroup = (flags & kFlagGroup) != 0;
    c.originAddress = Get32(bytes + kOffOriginAddress);
    c.originPort = Get16(bytes + kOffOriginPort);

    if (c.totalLength > maxTotalLength) return Error::TooLarge;
    // Holds for an empty message too: ChunkCountFor would answer 1 for it, but the sender must
    // still give a chunk size.
    if (c.chunkSize == 0) return Error::BadChunkSize;
    if (c.chunkCount != ChunkCountFor(c.totalLength, c.chunkSize)) return Error::BadChunkCount;
    if (c.chunkIndex >= c.chunkCount) return Error::BadChunkIndex;
    // With total 10 and size 4, chunks 0 and 1 carry 4 bytes; chunk 2 starts at 8 and carries 2.
    // An index below chunkCount puts offset below totalLength, so the subtraction cannot wrap.
    const uint64_t offset = uint64_t(c.chunkIndex) * c.chunkSize;
    const uint64_t expected =
        c.totalLength == 0 ? 0 : std::min<uint64_t>(c.chunkSize, c.totalLength - offset);
    if (sliceLength != expected) return Error::BadSliceLength;

    const char* p = bytes + kFixedBytes;
    c.sender = std::string_view(p, senderLength);
    p += senderLength;
    c.subject = std::string_view(p, subjectLength);
    p += subjectLength;
    c.type = std::string_view(p, typeLength);
    c.slice = bytes + headerLength;
    c.sliceLength = sliceLength;
    *out = c;
    return Error::None;
}

const char* QORP2PWire::ErrorText(Error error) {
    // There is no default case, so a compiler can warn when a new Error has no text; the line
    // after the switch answers for values outside the enum.
    switch (error) {
        case Error::None:
            return "no error";
        case Error::TooShort:
            return "chunk shorter than its fixed header";
        case Error::BadMagic:
            return "not a chunk (bad magic)";
        case Error::BadVersion:
            return "unknown chunk version";
        case Error::BadFlags:
            return "unknown chunk flags";
        case Error::BadChecksum:
            return "chunk checksum mismatch";
        case Error::BadHeaderLength:
            return "chunk header lengths disagree with its size";
        case Error::BadSliceLength:
            return "chunk slice length disagrees with its size or position";
        case Error::BadChunkSize:
            return "chunk size 0";
        case Error::BadChunkCount:
            return "chunk count disagrees with total length";
        case Error::BadChunkIndex:
            return "chunk index out of range";
        case Error::TooLarge:
            return "message longer than the receiver accepts";
        case Error::BadArgument:
            return "bad argument";
    }
    return "unknown error";
}
