// QORRedisReply.h - reading the fields of a hiredis reply as the store's
// scripts give them: a string, a count, a signed number. A reply of
// another type (or none) reads as empty or 0, which every caller takes as
// "not there".
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <string_view>

class QORRedisReply {
  public:
    // Text: a string or status reply's bytes; empty for any other.
    static std::string_view Text(const redisReply* r) {
        if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return {};
        return std::string_view(r->str, r->len);
    }

    // Number: an integer reply, or a string of digits; 0 for anything else
    // (a gauge gone below 0 for a moment reads as 0).
    static std::uint64_t Number(const redisReply* r) {
        if (!r) return 0;
        if (r->type == REDIS_REPLY_INTEGER) return r->integer < 0 ? 0 : std::uint64_t(r->integer);
        std::uint64_t v = 0;
        for (char c : Text(r)) {
            if (c < '0' || c > '9') return 0;
            v = v * 10 + std::uint64_t(c - '0');
        }
        return v;
    }

    // Signed: an integer reply as it is; 0 for any other.
    static std::int64_t Signed(const redisReply* r) {
        return r && r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
    }
};
