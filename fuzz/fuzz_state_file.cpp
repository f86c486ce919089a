// fuzz_state_file - the dispatcher's state-file reader.
//
// Decode must refuse what it cannot read with a reason, never read past the
// bytes or allocate what a length field claims before checking it; what it
// accepts must encode and decode back to the same mailboxes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatcher/store/QORMsgStateFile.h"

namespace {

bool Same(const std::vector<QORMsgStore::Saved>& a, const std::vector<QORMsgStore::Saved>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].member != b[i].member || a[i].nextId != b[i].nextId ||
            a[i].firstId != b[i].firstId || a[i].messages != b[i].messages)
            return false;
    }
    return true;
}

// The file's closing checksum, so that the fuzzer gets past it to the
// length checks: FNV-1a 64 of everything before it, little-endian.
std::string Resealed(std::string bytes) {
    if (bytes.size() < 8) return bytes;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < bytes.size() - 8; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 0x100000001b3ull;
    }
    for (int i = 0; i < 8; ++i) bytes[bytes.size() - 8 + i] = static_cast<char>(hash >> (8 * i));
    return bytes;
}

void ReadBack(const std::string& bytes) {
    std::vector<QORMsgStore::Saved> boxes;
    std::string error;
    if (!QORMsgStateFile::Decode(bytes, boxes, &error)) {
        if (error.empty()) {
            std::fprintf(stderr, "fuzz_state_file: refused without a reason\n");
            std::abort();
        }
        return;
    }
    std::vector<QORMsgStore::Saved> again;
    if (!QORMsgStateFile::Decode(QORMsgStateFile::Encode(boxes), again, &error) ||
        !Same(boxes, again)) {
        std::fprintf(stderr, "fuzz_state_file: what was read does not read back the same: %s\n",
                     error.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ReadBack(bytes);
    ReadBack(Resealed(bytes));
    return 0;
}
