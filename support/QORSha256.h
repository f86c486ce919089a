// QORSha256.h - SHA-256 digests in lower-case hex, through OpenSSL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class QORSha256 {
  public:
    // Hex answers the digest of `length` bytes at `data` (null only with 0).
    static std::string Hex(const void* data, std::size_t length);
    // HexOfFile answers the digest of a whole file, nullopt when it cannot be
    // read.
    static std::optional<std::string> HexOfFile(const std::string& path);
};
