/*
 * Computes SHA-256 through OpenSSL's EVP calls, in one call for bytes in memory and piece by piece
 * for a file, with both routes ending in the same hex conversion.
 */
#include "support/QORSha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace {

std::string ToHex(const unsigned char* digest, unsigned int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits go first: byte 0x3a gives "3", then "a".
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string QORSha256::Hex(const void* data, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // With length 0 the caller's pointer may be null, so a valid address stands in for it.
    EVP_Digest(length ? data : "", length, digest, &digestLength, EVP_sha256(), nullptr);
    return ToHex(digest, digestLength);
}

std::optional<std::string> QORSha256::HexOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<char> buffer(1 << 16);
    // A 70000-byte file gives 65536 bytes, then 4464: the short read ends the loop, but its bytes
    // are hashed first.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // Reaching the end also sets the fail bit, so only bad() tells a read error.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(context.get(), digest, &digestLength);
    return ToHex(digest, digestLength);
}
