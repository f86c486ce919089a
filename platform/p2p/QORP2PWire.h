// QORP2PWire.h - the bytes of one chunk on the wire.
//
// Every chunk that SplitAndSend hands to Transmit is a header followed by
// the chunk's slice of the message. All integers are big-endian.
//
//   offset size field
//   0      4    magic "QP2P"
//   4      1    version (1)
//   5      1    flags: bit 0 = sent to the group; other bits must be 0
//   6      2    header length: 60 + the three text lengths
//   8      4    CRC-32 (IEEE) of every byte from offset 12 to the end of the
//               chunk, slice included
//   12     8    sender instance id (random per process)
//   20     8    message sequence number within that instance
//   28     4    chunk index (0-based)
//   32     4    chunk count
//   36     4    chunk size: slice bytes of every chunk but the last
//   40     4    total message length
//   44     4    origin address, as the endpoint's address record stores it
//   48     2    origin port, as the record stores it
//   50     2    sender name length (UTF-8 bytes)
//   52     2    subject length (UTF-8 bytes)
//   54     2    type length (bytes)
//   56     4    slice length
//   60     ...  sender name, subject, type, then the slice
//
// (instance id, sequence) identifies a message across restarts of its
// sender: a restarted process draws a new instance id.
//
// Parse never reads outside [bytes, bytes + length): every length field is
// checked against the bytes received and against the others (the slice a
// chunk must carry follows from index, chunk size and total length).
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PWire {
  public:
    static constexpr uint32_t kMagic = 0x51503250u;  // "QP2P"
    static constexpr uint8_t kVersion = 1;
    static constexpr uint8_t kFlagGroup = 0x01;
    static constexpr int kFixedBytes = 60;
    // Each text is carried with a 16-bit length.
    static constexpr std::size_t kMaxTextBytes = 65535;

    // Offsets of the fixed fields, for tests that forge or corrupt chunks.
    enum Offset : int {
        kOffMagic = 0,
        kOffVersion = 4,
        kOffFlags = 5,
        kOffHeaderLength = 6,
        kOffCrc = 8,
        kOffInstance = 12,
        kOffSequence = 20,
        kOffChunkIndex = 28,
        kOffChunkCount = 32,
        kOffChunkSize = 36,
        kOffTotalLength = 40,
        kOffOriginAddress = 44,
        kOffOriginPort = 48,
        kOffSenderLength = 50,
        kOffSubjectLength = 52,
        kOffTypeLength = 54,
        kOffSliceLength = 56,
    };

    enum class Error {
        None = 0,
        TooShort,  // fewer bytes than the fixed header
        BadMagic,
        BadVersion,
        BadFlags,
        BadChecksum,
        BadHeaderLength,  // the texts do not fit, or disagree with the header length
        BadSliceLength,   // the slice is not the rest of the chunk, or not what
                          // index, chunk size and total length call for
        BadChunkSize,
        BadChunkCount,
        BadChunkIndex,
        TooLarge,     // total length above the receiver's cap
        BadArgument,  // Write: a text too long, a null pointer, no room
    };

    // One chunk. Parse fills the views with pointers into the received bytes;
    // Write reads them.
    struct Chunk {
        uint64_t instanceId = 0;
        uint64_t sequence = 0;
        uint32_t chunkIndex = 0;
        uint32_t chunkCount = 1;
        uint32_t chunkSize = 0;
        uint32_t totalLength = 0;
        bool toGroup = false;
        uint32_t originAddress = 0;
        uint16_t originPort = 0;
        std::string_view sender;
        std::string_view subject;
        std::string_view type;
        const char* slice = nullptr;
        uint32_t sliceLength = 0;
    };

    // HeaderBytes: the header's size for these texts, or -1 when a text is
    // longer than kMaxTextBytes.
    static int HeaderBytes(const Chunk& chunk);

    // Write: header and slice into `out` (room for `capacity` bytes). Answers
    // the bytes written, or -1 (BadArgument) when they do not fit or a text
    // is too long.
    static int Write(const Chunk& chunk, char* out, std::size_t capacity);

    // Parse: checks and reads one chunk of `length` bytes. `maxTotalLength`
    // is the largest total message length the receiver accepts.
    static Error Parse(const char* bytes, std::size_t length, uint32_t maxTotalLength, Chunk* out);

    // The number of chunks a message of `totalLength` bytes takes with
    // `chunkSize`-byte slices: an empty message is one chunk.
    static uint64_t ChunkCountFor(uint64_t totalLength, uint64_t chunkSize);

    // Reseal: recomputes the CRC after a test edited a chunk's fields, so
    // that the edit reaches the length checks. Needs length >= kFixedBytes.
    static void Reseal(char* bytes, std::size_t length);

    static uint32_t Crc32(const void* data, std::size_t length, uint32_t crc = 0);

    static const char* ErrorText(Error error);
};
