// QORMsgToken.h - the dispatcher's access tokens: make and verify.
//
// A token says "NAME may use the dispatcher until EXPIRY", signed with one
// of the dispatcher's secret keys. Nothing about it is stored: any node that
// holds the key verifies it, so several nodes sharing one key file accept
// the same tokens. Its text form, safe in an HTTP header (token68):
//
//   qor1.KEYID.EXPIRY.NAME.SIGNATURE        a peer's token
//   qor1admin.KEYID.EXPIRY.NAME.SIGNATURE   an operator's token (NAME: who)
//   qor1r.KEYID.EXPIRY.NAME.RIGHTS.SIGNATURE a peer's token with rights to send
//
//   qor1       the format's version; qor1admin is the same format for the
//              admin kind. The signature covers this field, so no token
//              changes kind, and dispatchers that know only qor1 refuse
//              admin tokens as of an unknown version.
//   KEYID      which key signed it (QORMsgToken::KeyId, 8 characters)
//   EXPIRY     Unix time in seconds, decimal, after which it is refused
//   NAME       the peer name's bytes, base64url without padding
//   RIGHTS     what it may send to (QORMsgRights' text form), base64url
//              without padding; empty when it may send nowhere. A token
//              with rights has a version of its own, so that a dispatcher
//              that knows only qor1 refuses it (unknown version) instead of
//              reading its rights as part of the name or dropping them.
//   SIGNATURE  HMAC-SHA256 with the key over everything before the last
//              '.', base64url without padding (43 characters)
//
// Pure functions without state: thread-safe, and easy to feed any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/auth/QORMsgRights.h"

class QORMsgToken {
  public:
    // Longest token text looked at; a longer one is refused unread.
    static constexpr std::size_t kMaxTokenBytes = 4096;
    // Shortest key accepted: 32 bytes, as many as the signature's.
    static constexpr std::size_t kMinKeyBytes = 32;

    // One signing key: its id (KeyId of the secret) and the secret bytes.
    struct Key {
        std::string id;
        std::string secret;
    };

    // What a token is for: a peer's routes, or the admin routes only.
    enum class Kind { Peer, Admin };

    enum class Error {
        None,
        Malformed,     // not five (qor1r: six) fields of the right characters and lengths
        Version,       // another version than qor1
        UnknownKey,    // no key with its id: removed, or from another site
        BadSignature,  // altered, or forged
        Expired,
    };

    struct Result {
        Error error = Error::Malformed;
        std::string name;                    // the peer name it is for (when error is None)
        std::int64_t expiry = 0;             // Unix seconds (when error is None)
        Kind kind = Kind::Peer;              // (when error is None)
        std::optional<QORMsgRights> rights;  // a qor1r token's (when error is None)
        explicit operator bool() const { return error == Error::None; }
    };

    // KeyId is the public id of a secret: the first 6 bytes of an HMAC of a
    // fixed text with it, base64url (8 characters). It names the key in
    // tokens without revealing it, whatever its line in the key file.
    static std::string KeyId(std::string_view secret);

    // MakeKey returns a key for a given secret (at least kMinKeyBytes long).
    static Key MakeKey(std::string secret);

    // NewSecret returns 32 random bytes from OpenSSL's generator, base64url:
    // a line for a key file. Empty when the generator fails.
    static std::string NewSecret();

    // Make signs a token of `kind` for `name` (not empty, no NUL) valid
    // until `expiry` (Unix seconds) with `key`. With `rights`, a peer's
    // token is a qor1r one that carries them (an admin token takes none).
    static std::string Make(const Key& key, std::string_view name, std::int64_t expiry,
                            Kind kind = Kind::Peer,
                            const std::optional<QORMsgRights>& rights = std::nullopt);

    // Verify checks `token` against `keys` at time `now` (Unix seconds). The
    // signature is compared in constant time (CRYPTO_memcmp), and before the
    // expiry is looked at, so a forged token learns nothing from the answer.
    static Result Verify(std::string_view token, const std::vector<Key>& keys, std::int64_t now);

    // Describe says in a few words why a token was refused.
    static const char* Describe(Error error);

};
