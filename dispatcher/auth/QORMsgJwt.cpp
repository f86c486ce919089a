/*
 * Turns a compact token into a peer name, an expiry and optional rights, or into the first error
 * met. Verify runs its checks in a fixed order: size and shape, header, algorithm, key choice,
 * signature, and only then the claims, so claims are not even parsed until the signature over them
 * holds. The helpers above it split, decode and call OpenSSL; they report failure as false or
 * nullopt, which Verify maps to an Error through Fail. Nothing is kept between calls: the time and
 * the configuration come in as arguments.
 */
#include "dispatcher/auth/QORMsgJwt.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <cmath>
#include <vector>

#include "support/QORBase64Url.h"

namespace json = boost::json;

namespace {

using Error = QORMsgJwt::Error;
using Alg = QORMsgJwks::Alg;

// The full SHA-256 output; a shortened MAC does not pass.
constexpr std::size_t kHs256Bytes = 32;
constexpr std::size_t kEs256Bytes = 64;  // r || s, 32 bytes each
constexpr std::size_t kEd25519Bytes = 64;
// Times beyond this (seconds, about the year 33658) are taken as this, so
// that milliseconds never overflow.
constexpr std::int64_t kMaxSeconds = 1'000'000'000'000;

// The name, expiry and rights of a failed Result stay at their defaults, even when the check that
// failed came late.
QORMsgJwt::Result Fail(Error error, std::string detail = {}) {
    QORMsgJwt::Result r;
    r.error = error;
    r.detail = std::move(detail);
    return r;
}

// Accepts exactly two dots. The parts are views into `token` and must not outlive it. Empty parts
// pass here (".." gives three of them) and are refused later, when each part is decoded.
bool Split3(std::string_view token, std::string_view parts[3]) {
    const std::size_t a = token.find('.');
    if (a == std::string_view::npos) return false;
    const std::size_t b = token.find('.', a + 1);
    if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
        return false;
    parts[0] = token.substr(0, a);
    parts[1] = token.substr(a + 1, b - a - 1);
    parts[2] = token.substr(b + 1);
    return true;
}

std::optional<json::object> DecodeObject(std::string_view part) {
    const auto bytes = QORBase64Url::Decode(part);
    if (part.empty() || !bytes) return std::nullopt;
    boost::system::error_code ec;
    // With an error code, bad JSON comes back as a failure to test rather than as an exception.
    json::value v = json::parse(*bytes, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
}

// A NumericDate claim in seconds; nothing when it is not a number.
std::optional<std::int64_t> Seconds(const json::value& v) {
    // All number kinds go through double so that one clamp covers them, including unsigned values
    // too large for int64. Doubles hold integers exactly up to 2^53, far above kMaxSeconds, so no
    // whole second within the clamp is lost.
    double d = 0;
    if (v.is_int64()) {
        d = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
        d = static_cast<double>(v.get_uint64());
    } else if (v.is_double() && std::isfinite(v.get_double())) {
        // Rounds towards the past: 1700000000.9 becomes 1700000000, and -0.5 becomes -1.
        d = std::floor(v.get_double());
    } else {
        return std::nullopt;
    }
    // The clamp must come before the cast, since casting a double outside int64's range is
    // undefined. At the limit, 10^12 seconds times 1000 is 10^15, which leaves ample room for
    // adding the leeway.
    if (d > static_cast<double>(kMaxSeconds)) return kMaxSeconds;
    if (d < -static_cast<double>(kMaxSeconds)) return -kMaxSeconds;
    return static_cast<std::int64_t>(d);
}

// A null `md` is for Ed25519, which does its own hashing and which OpenSSL offers only through the
// one-shot EVP_DigestVerify. That call returns 0 for a wrong signature and may return a negative
// value for other errors, so only 1 counts as success. The key is borrowed, not freed.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, const unsigned char* sig, std::size_t sigLength,
                  std::string_view data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig, sigLength, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Tests the key's real type as well as `alg`, so a key is not used with an algorithm of another
// family whatever its entry in the set says.
bool VerifyWithKey(Alg alg, EVP_PKEY* key, const std::string& sig, std::string_view data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sig.data());
    switch (alg) {
        case Alg::RS256:
            return EVP_PKEY_is_a(key, "RSA") &&
                   DigestVerify(key, EVP_sha256(), bytes, sig.size(), data);
        case Alg::EdDSA:
            return sig.size() == kEd25519Bytes && EVP_PKEY_is_a(key, "ED25519") &&
                   DigestVerify(key, nullptr, bytes, sig.size(), data);
        case Alg::ES256: {
            // A JWS carries r || s; OpenSSL verifies their DER form.
            if (sig.size() != kEs256Bytes || !EVP_PKEY_is_a(key, "EC")) return false;
            BIGNUM* r = BN_bin2bn(bytes, kEs256Bytes / 2, nullptr);
            BIGNUM* s = BN_bin2bn(bytes + kEs256Bytes / 2, kEs256Bytes / 2, nullptr);
            ECDSA_SIG* pair = ECDSA_SIG_new();
            // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then they are freed
            // here one by one; afterwards freeing `pair` frees them too. The free functions accept
            // null, so a partly failed allocation needs no special case.
            if (!r || !s || !pair || ECDSA_SIG_set0(pair, r, s) != 1) {
                BN_free(r);
                BN_free(s);
                ECDSA_SIG_free(pair);
                return false;
            }
            // A null `der` makes i2d_ECDSA_SIG allocate the buffer, which is why OPENSSL_free
            // releases it. The DER length varies with the leading bytes of r and s (at most 72
            // bytes here), so the returned length must be passed on.
            unsigned char* der = nullptr;
            const int derLength = i2d_ECDSA_SIG(pair, &der);
            ECDSA_SIG_free(pair);
            const bool ok =
                derLength > 0 &&
                DigestVerify(key, EVP_sha256(), der, static_cast<std::size_t>(derLength), data);
            OPENSSL_free(der);
            return ok;
        }
    }
    return false;
}

bool VerifyHs256(const std::string& secret, const std::string& sig, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length))
        return false;
    // The length test comes first so that the comparison reads 32 bytes that exist on both sides.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guessed MAC was right.
    return sig.size() == kHs256Bytes && length == kHs256Bytes &&
           CRYPTO_memcmp(mac, sig.data(), kHs256Bytes) == 0;
}

// `lower` must already be lower case, as only `s` is folded. Folding is ASCII only and independent
// of the locale.
bool Lowered(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

// Looks at the shape alone and decodes nothing, so true does not mean that Verify will accept the
// token.
bool QORMsgJwt::LooksLikeJwt(std::string_view token) {
    std::string_view parts[3];
    // Every JSON object's base64url starts "ey" ('{' and a quote or blank).
    return Split3(token, parts) && parts[0].substr(0, 2) == "ey";
}

QORMsgJwt::Result QORMsgJwt::Verify(std::string_view token, const Config& config,
                                    std::int64_t nowMs) {
    // Comes before any decoding, so the length bounds the work that an unverified token can cause.
    if (token.size() > kMaxTokenBytes) return Fail(Error::Malformed, "token too long");
    std::string_view parts[3];
    if (!Split3(token, parts)) return Fail(Error::Malformed, "not three parts");
    const auto header = DecodeObject(parts[0]);
    if (!header) return Fail(Error::Malformed, "header is not base64url JSON object");
    const json::value* algValue = header->if_contains("alg");
    if (!algValue || !algValue->is_string()) return Fail(Error::Malformed, "no alg");
    const std::string algName(algValue->get_string());
    // Catches every casing, such as "None" or "NONE", and gives it an error of its own instead of
    // AlgNotAccepted.
    if (Lowered(algName, "none")) return Fail(Error::AlgNone);
    if (header->contains("crit"))
        return Fail(Error::Malformed, "critical header extensions are not understood");
    if (const json::value* typ = header->if_contains("typ")) {
        if (!typ->is_string() ||
            !(Lowered(typ->get_string(), "jwt") || Lowered(typ->get_string(), "at+jwt")))
            return Fail(Error::Malformed, "typ is neither JWT nor at+jwt");
    }
    const bool hmac = algName == "HS256";
    const auto alg = QORMsgJwks::AlgByName(algName);
    // The name is the token's own text, so at most 16 bytes of it reach the detail.
    if (!hmac && !alg) return Fail(Error::AlgNotAccepted, "alg " + algName.substr(0, 16));
    if (hmac && config.secret.empty())
        return Fail(Error::AlgNotAccepted, "HS256 needs --auth-jwt-secret-file");
    // From here on, either `hmac` is set and the secret is not empty, or `alg` has a value and the
    // key set is not null. The code below dereferences both without asking again.
    if (!hmac && !config.keys)
        return Fail(Error::AlgNotAccepted, algName + " needs a key set (--auth-jwks)");
    const auto decoded = QORBase64Url::Decode(parts[2]);
    if (!decoded || decoded->empty()) return Fail(Error::Malformed, "signature is not base64url");
    const std::string& signature = *decoded;
    // The signature covers the encoded text as sent, not the decoded JSON. For "aaa.bb.c" this is
    // 3 + 1 + 2 = 6 bytes, "aaa.bb".
    const std::string_view signedPart = token.substr(0, parts[0].size() + 1 + parts[1].size());

    if (hmac) {
        // Only ever against the configured secret, never a public key.
        if (!VerifyHs256(config.secret, signature, signedPart)) return Fail(Error::BadSignature);
    } else {
        const QORMsgJwks::Key* key = nullptr;
        const json::value* kid = header->if_contains("kid");
        if (kid) {
            if (!kid->is_string()) return Fail(Error::Malformed, "kid is not a string");
            // The scan runs to the end, so among equal ids the last would be taken.
            for (const auto& k : config.keys->Keys()) {
                if (k.kid == kid->get_string()) key = &k;
            }
            if (!key) return Fail(Error::UnknownKey);
            if (key->alg != *alg) return Fail(Error::KeyMismatch);
        } else {
            // Counts the candidates before any verification: none is UnknownKey, one is used, two
            // or more are AmbiguousKey.
            std::size_t fitting = 0;
            for (const auto& k : config.keys->Keys()) {
                if (k.alg == *alg) {
                    key = &k;
                    ++fitting;
                }
            }
            if (fitting == 0) return Fail(Error::UnknownKey, "no " + algName + " key in the set");
            if (fitting > 1) return Fail(Error::AmbiguousKey);
        }
        if (!VerifyWithKey(*alg, key->key.get(), signature, signedPart))
            return Fail(Error::BadSignature);
    }

    // Signed: the claims are the issuer's.
    const auto claims = DecodeObject(parts[1]);
    if (!claims) return Fail(Error::Malformed, "claims are not a base64url JSON object");
    // Keeps a missing claim apart from one of the wrong type: `present` is false for the first,
    // and true with an empty result for the second. Each call overwrites `present`, so it must be
    // tested before the next claim is read.
    auto time = [&](const char* name, bool& present) -> std::optional<std::int64_t> {
        const json::value* v = claims->if_contains(name);
        present = v != nullptr;
        return v ? Seconds(*v) : std::nullopt;
    };
    bool present = false;
    const auto exp = time("exp", present);
    if (!present) return Fail(Error::NoExpiry);
    if (!exp) return Fail(Error::Malformed, "exp is not a number");
    // With exp 1000 and a leeway of 5000 ms the limit is 1005000: a token is still good at 1004999
    // and expired at 1005000 itself.
    if (nowMs >= *exp * 1000 + config.leewayMs) return Fail(Error::Expired);
    const auto nbf = time("nbf", present);
    if (present && !nbf) return Fail(Error::Malformed, "nbf is not a number");
    // Here the leeway works the other way: nbf 1000 with 5000 ms is accepted from 995000 on. The
    // same holds for iat below.
    if (nbf && nowMs + config.leewayMs < *nbf * 1000) return Fail(Error::NotYetValid, "nbf");
    const auto iat = time("iat", present);
    if (present && !iat) return Fail(Error::Malformed, "iat is not a number");
    if (iat && nowMs + config.leewayMs < *iat * 1000) return Fail(Error::NotYetValid, "iat");

    if (!config.issuer.empty()) {
        const json::value* iss = claims->if_contains("iss");
        if (!iss || !iss->is_string() || iss->get_string() != config.issuer)
            return Fail(Error::WrongIssuer);
    }
    // Comparison is exact and case-sensitive. In an array one matching string is enough, entries
    // that are not strings are passed over, and an empty array matches nothing.
    if (!config.audience.empty()) {
        const json::value* aud = claims->if_contains("aud");
        bool match = false;
        if (aud && aud->is_string()) {
            match = aud->get_string() == config.audience;
        } else if (aud && aud->is_array()) {
            for (const json::value& a : aud->get_array())
                match = match || (a.is_string() && a.get_string() == config.audience);
        }
        if (!match) return Fail(Error::WrongAudience);
    }

    Result r;
    const json::value* name = claims->if_contains(config.nameClaim);
    if (!name || !name->is_string())
        return Fail(Error::BadName, "no string claim " + config.nameClaim);
    r.name = std::string(name->get_string());
    if (r.name.empty() || r.name.size() > kMaxNameBytes || r.name.find('\0') != std::string::npos)
        return Fail(Error::BadName, "claim " + config.nameClaim + " is not a peer name");

    // A missing claim leaves `rights` without a value, which is not the same as {"send": []}: that
    // gives a list that allows no send. A claim that is present but malformed refuses the whole
    // token instead of being ignored.
    if (!config.rightsClaim.empty()) {
        if (const json::value* rights = claims->if_contains(config.rightsClaim)) {
            const json::value* send =
                rights->is_object() ? rights->get_object().if_contains("send") : nullptr;
            if (!send || !send->is_array())
                return Fail(Error::BadRights, "expected {\"send\": [...]}");
            std::vector<std::string> entries;
            for (const json::value& e : send->get_array()) {
                if (!e.is_string()) return Fail(Error::BadRights, "an entry is not a string");
                entries.emplace_back(e.get_string());
            }
            std::string why;
            r.rights = QORMsgRights::FromList(std::move(entries), &why);
            if (!r.rights) return Fail(Error::BadRights, why);
        }
    }
    // A Result starts out as Malformed, so success has to be set explicitly, after the last check.
    // The expiry is the claim itself, without the leeway.
    r.error = Error::None;
    r.expiry = *exp;
    return r;
}

const char* QORMsgJwt::Describe(Error error) {
    switch (error) {
        case Error::None:
            return "valid";
        case Error::Malformed:
            return "malformed JSON Web Token";
        case Error::AlgNone:
            return "unsigned JSON Web Token (alg none)";
        case Error::AlgNotAccepted:
            return "JSON Web Token algorithm not accepted";
        case Error::UnknownKey:
            return "JSON Web Token signed with a key not in the key set";
        case Error::AmbiguousKey:
            return "JSON Web Token without kid, and several keys fit";
        case Error::KeyMismatch:
            return "JSON Web Token's kid names a key of another algorithm";
        case Error::BadSignature:
            return "bad JSON Web Token signature";
        case Error::Expired:
            return "expired JSON Web Token";
        case Error::NotYetValid:
            return "JSON Web Token not valid yet";
        case Error::NoExpiry:
            return "JSON Web Token without exp";
        case Error::WrongIssuer:
            return "JSON Web Token from another issuer";
        case Error::WrongAudience:
            return "JSON Web Token for another audience";
        case Error::BadName:
            return "JSON Web Token without a usable peer name";
        case Error::BadRights:
            return "JSON Web Token with malformed rights";
    }
    // Reached only for a value outside the enumerators.
    return "bad JSON Web Token";
}
