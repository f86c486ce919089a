// QORMsgJwt.h - verifies JSON Web Tokens (compact form, signed) and reads
// the peer name and rights they carry.
//
// Algorithms: RS256, ES256 and EdDSA (Ed25519) against the keys of a key
// set (QORMsgJwks), HS256 against one secret (--auth-jwt-secret-file) and
// nothing else. The algorithm a token names picks the kind of key: an
// HS256 token is never checked against a public key (whose text anyone may
// have), an RS256 one never against the secret, and "none" is refused.
//
// Key choice: a token with a "kid" is checked against the key of that id
// only, which must be of its algorithm. A token without one is checked
// only when exactly one key of the set fits its algorithm; with several,
// it is refused rather than tried against each (which would let one
// request cost as many verifications as there are keys).
//
// Claims: the name (Config::nameClaim, "sub" by default) must be a string
// the dispatcher accepts as a peer name: not empty, no NUL, at most
// kMaxNameBytes; it is taken byte for byte, so it must equal the poll's
// decoded name. "exp" is required; "nbf" and "iat" are checked when
// present; all three with Config::leewayMs. "iss" and "aud" (a string or an
// array of them) must match when Config names them. A header with "crit",
// or a "typ" other than JWT or at+jwt, is refused.
//
// Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/auth/QORMsgRights.h"

class QORMsgJwt {
  public:
    // Longest token looked at, longest name taken from one.
    static constexpr std::size_t kMaxTokenBytes = 8192;
    static constexpr std::size_t kMaxNameBytes = 1024;
    // Shortest HS256 secret: as many bytes as the signature's.
    static constexpr std::size_t kMinSecretBytes = 32;

    struct Config {
        std::shared_ptr<const QORMsgJwks> keys;  // null: no asymmetric algorithm
        std::string secret;                      // empty: no HS256
        std::string nameClaim = "sub";
        std::string issuer;       // empty: "iss" not checked
        std::string audience;     // empty: "aud" not checked
        std::string rightsClaim;  // empty: rights not read
        std::int64_t leewayMs = 0;
        bool Enabled() const { return keys || !secret.empty(); }
    };

    enum class Error {
        None,
        Malformed,       // not three base64url parts of JSON objects, or a claim of the wrong type
        AlgNone,         // "alg": "none"
        AlgNotAccepted,  // an algorithm not used, or not configured here
        UnknownKey,      // its kid is not in the set (rotated out?)
        AmbiguousKey,    // no kid, and several keys fit
        KeyMismatch,     // its kid names a key of another algorithm
        BadSignature,
        Expired,
        NotYetValid,  // nbf, or iat, in the future
        NoExpiry,
        WrongIssuer,
        WrongAudience,
        BadName,    // the name claim is missing or not a peer name
        BadRights,  // the rights claim is not {"send": [strings]}
    };

    struct Result {
        Error error = Error::Malformed;
        std::string name;
        std::int64_t expiry = 0;             // Unix seconds
        std::optional<QORMsgRights> rights;  // none: the token carries no rights
        std::string detail;                  // more about the error, for the log
        explicit operator bool() const { return error == Error::None; }
    };

    // LooksLikeJwt says whether `token` has a JWT's shape (three parts, a
    // JSON header), so that it is not taken for one of our own tokens.
    static bool LooksLikeJwt(std::string_view token);

    // Verify checks `token` with `config` at `nowMs` (Unix milliseconds).
    static Result Verify(std::string_view token, const Config& config, std::int64_t nowMs);

    static const char* Describe(Error error);
};
