/*
 * Builds and checks signed token text. Make joins the fields with dots and appends an HMAC of the
 * text so far; Verify splits the text again, checks its shape, picks the key by its id and
 * computes the same HMAC over the same bytes. Both rest on Hmac and on the shared version and
 * length constants, so a change to the layout must be made on both sides. The steps of Verify run
 * in a fixed order, which decides the error a token gets, and the result's other fields are filled
 * only once all of them have passed.
 */
#include "dispatcher/auth/QORMsgToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>

#include "support/QORBase64Url.h"

namespace {

constexpr std::string_view kVersion = "qor1";
constexpr std::string_view kAdminVersion = "qor1admin";
constexpr std::string_view kRightsVersion = "qor1r";
// Changing this text changes the id of each key, and tokens already handed out would then end in
// UnknownKey.
constexpr std::string_view kKeyIdLabel = "qor-msgdispatcher key id";
constexpr std::size_t kKeyIdBytes = 6;
constexpr std::size_t kKeyIdChars = 8;        // base64url of 6 bytes
constexpr std::size_t kSignatureChars = 43;   // base64url of 32 bytes
constexpr std::size_t kMaxExpiryDigits = 18;  // far beyond any real date, and no overflow
constexpr std::size_t kNewSecretBytes = 32;

using Digest = std::array<unsigned char, 32>;

Digest Hmac(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return out;
}

// Splits on '.' into exactly `count` fields; false for any other number.
bool Split(std::string_view text, std::string_view* fields, std::size_t count) {
    std::size_t field = 0;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final field.
    // Empty fields count: "a..b" gives three, and an empty text gives one.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // Tested before the write, so a surplus field never lands beyond the caller's array.
            if (field == count) return false;
            fields[field++] = text.substr(start, i - start);
            start = i + 1;
        }
    }
    return field == count;
}

}  // namespace

std::string QORMsgToken::KeyId(std::string_view secret) {
    // The label starts "qor-" and a signed text starts "qor1", so an id is never the HMAC of a
    // token's text.
    const Digest d = Hmac(secret, kKeyIdLabel);
    return QORBase64Url::Encode(
        std::string_view(reinterpret_cast<const char*>(d.data()), kKeyIdBytes));
}

QORMsgToken::Key QORMsgToken::MakeKey(std::string secret) {
    Key key;
    // The id has to be taken before the next line moves the secret away.
    key.id = KeyId(secret);
    key.secret = std::move(secret);
    return key;
}

std::string QORMsgToken::NewSecret() {
    std::array<unsigned char, kNewSecretBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    std::string secret = QORBase64Url::Encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Wipes the raw bytes from the stack; a plain fill of a dying array could be optimized away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return secret;
}

std::string QORMsgToken::Make(const Key& key, std::string_view name, std::int64_t expiry, Kind kind,
                              const std::optional<QORMsgRights>& rights) {
    // Rights given for an admin token are dropped here without an error.
    const bool withRights = kind == Kind::Peer && rights.has_value();
    std::string text = std::string(kind == Kind::Admin ? kAdminVersion
                                   : withRights        ? kRightsVersion
                                                       : kVersion) +
                       "." + key.id + "." + std::to_string(expiry) + "." +
                       QORBase64Url::Encode(name);
    if (withRights) text += "." + QORBase64Url::Encode(rights->Text());
    const Digest d = Hmac(key.secret, text);
    text += '.';
    text +=
        QORBase64Url::Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    return text;
}

QORMsgToken::Result QORMsgToken::Verify(std::string_view token, const std::vector<Key>& keys,
                                        std::int64_t now) {
    Result r;
    // The early returns below rely on this value; later steps replace it.
    r.error = Error::Malformed;
    if (token.empty() || token.size() > kMaxTokenBytes) return r;
    std::string_view f[6];
    const bool five = Split(token, f, 5);
    // A failed first try has already filled part of f; the second writes all six fields anew from
    // f[0].
    if (!five && !Split(token, f, 6)) return r;
    const std::string_view version = f[0];
    if (version != kVersion && version != kAdminVersion && version != kRightsVersion) {
        // Another version's fields may mean other things: not read further.
        r.error = Error::Version;
        return r;
    }
    const bool withRights = version == kRightsVersion;
    // Refuses a qor1r token of five fields and the other versions with six: for qor1 with six,
    // both sides are false.
    if (withRights == five) return r;
    const std::string_view keyId = f[1], expiry = f[2], name = f[3];
    const std::string_view sig = f[withRights ? 5 : 4];
    std::optional<QORMsgRights> rights;
    if (withRights) {
        const auto text = QORBase64Url::Decode(f[4]);
        if (!text) return r;
        rights = QORMsgRights::Parse(*text, nullptr);
        if (!rights) return r;
    }
    // A leading zero is refused, so "0" passes and "0123" does not. Eighteen digits stay below the
    // 19-digit maximum of int64.
    if (keyId.size() != kKeyIdChars || sig.size() != kSignatureChars || expiry.empty() ||
        expiry.size() > kMaxExpiryDigits || (expiry.size() > 1 && expiry[0] == '0') || name.empty())
        return r;
    std::int64_t expiresAt = 0;
    const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expiresAt);
    // The test of `end` refuses trailing characters: "12x" parses as 12 but stops before the x.
    if (ec != std::errc() || end != expiry.data() + expiry.size() || expiresAt < 0) return r;
    const auto signature = QORBase64Url::Decode(sig);
    auto decodedName = QORBase64Url::Decode(name);
    if (!signature || !decodedName || decodedName->find('\0') != std::string::npos) return r;

    const Key* key = nullptr;
    for (const Key& k : keys) {
        // There is no break, so of several keys with the same id the last one is used.
        if (k.id == keyId) key = &k;
    }
    if (!key) {
        r.error = Error::UnknownKey;
        return r;
    }
    // Cuts off the signature and the dot before it: of a 100-character token, the first 56 are
    // signed.
    const Digest expected = Hmac(key->secret, token.substr(0, token.size() - sig.size() - 1));
    // The 43 characters required above decode to 32 bytes, so this comparison stays within the
    // decoded signature.
    if (CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) {
        r.error = Error::BadSignature;
        return r;
    }
    // The expiry second itself is already too late: with expiry 1000, a token passes at 999 and is
    // refused at 1000.
    if (expiresAt <= now) {
        r.error = Error::Expired;
        return r;
    }
    r.error = Error::None;
    r.name = std::move(*decodedName);
    r.expiry = expiresAt;
    // The version field is under the signature just checked, so the kind can be taken from it.
    r.kind = version == kAdminVersion ? Kind::Admin : Kind::Peer;
    r.rights = std::move(rights);
    return r;
}

const char* QORMsgToken::Describe(Error error) {
    switch (error) {
        case Error::None:
            return "valid";
        case Error::Malformed:
            return "malformed token";
        case Error::Version:
            return "unknown token version";
        case Error::UnknownKey:
            return "token signed with an unknown key";
        case Error::BadSignature:
            return "bad token signature";
        case Error::Expired:
            return "expired token";
    }
    // Reached only by a value outside the enumerators.
    return "bad token";
}
