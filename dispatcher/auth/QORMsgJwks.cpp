/*
 * Reads a JSON Web Key Set into OpenSSL public keys, each tied to one signature algorithm. Read
 * loads a file and hands its text to Parse, which sorts every entry it reaches into kept, skipped
 * with a note, or fatal for the whole set. The order of the tests decides which: a key's use,
 * operations, kind and algorithm can skip it before its material is looked at, while material that
 * cannot be built into a key fails the set. The builders for the three kinds return null and leave
 * the reason in `why`.
 */
#include "dispatcher/auth/QORMsgJwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>

#include "support/QORBase64Url.h"

namespace json = boost::json;

namespace {

constexpr std::size_t kP256CoordinateBytes = 32;
// Counts bytes before escaping: 64 control bytes come out as 256 characters, plus the dots.
constexpr std::size_t kKidShown = 64;  // of a key id in a log line or an error

// A key id as the log shows it: whoever publishes the set chooses its
// bytes, and none of them may break a line.
std::string Shown(const std::string& kid) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : kid.substr(0, kKidShown)) {
        // The backslash is escaped too, so a literal "\x0a" in an id cannot be mistaken for an
        // escaped newline.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (kid.size() > kKidShown) out += "...";
    return out;
}
constexpr std::size_t kEd25519KeyBytes = 32;

// A null key gives a pointer that tests false, so callers can check the result of a failed OpenSSL
// call directly.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) {
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A member that must be a string: its text, or nothing (absent or not a
// string: `present` tells them apart).
std::optional<std::string> Member(const json::object& o, const char* name, bool* present) {
    const json::value* v = o.if_contains(name);
    if (present) *present = v != nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Absent, not a string, not base64url and empty all come out as false, with `bytes` left as it
// was.
bool Base64Member(const json::object& o, const char* name, std::string& bytes) {
    auto text = Member(o, name, nullptr);
    auto decoded = text ? QORBase64Url::Decode(*text) : std::nullopt;
    if (!decoded || decoded->empty()) return false;
    bytes = std::move(*decoded);
    return true;
}

// Builds a key from OpenSSL parameters, of the kind `type` ("RSA", "EC").
std::shared_ptr<EVP_PKEY> FromData(const char* type, OSSL_PARAM_BLD* build) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    // Any step that fails leaves `key` null. The frees below accept null, so all outcomes share
    // one way out.
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Own(key);
}

std::shared_ptr<EVP_PKEY> RsaKey(const json::object& o, std::string& why) {
    std::string n, e;
    if (!Base64Member(o, "n", n) || !Base64Member(o, "e", e)) {
        why = "an RSA key needs \"n\" and \"e\" in base64url";
        return nullptr;
    }
    // Reads the bytes as one unsigned big-endian number, the form in which a JWK carries `n` and
    // `e`.
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                           static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    std::shared_ptr<EVP_PKEY> key;
    if (bn && be && build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be) == 1)
        key = FromData("RSA", build);
    // The builder refers to the two numbers until FromData has turned them into parameters, so
    // they are freed only after that.
    OSSL_PARAM_BLD_free(build);
    BN_free(bn);
    BN_free(be);
    if (!key) {
        why = "OpenSSL refuses the RSA key";
        return nullptr;
    }
    // Measured on the finished key and not on the length of `n`: 257 bytes with a leading zero
    // byte still make at most 2048 bits.
    if (EVP_PKEY_get_bits(key.get()) < QORMsgJwks::kMinRsaBits) {
        why = "the RSA key has " + std::to_string(EVP_PKEY_get_bits(key.get())) +
              " bits, fewer than " + std::to_string(QORMsgJwks::kMinRsaBits);
        return nullptr;
    }
    return key;
}

std::shared_ptr<EVP_PKEY> P256Key(const json::object& o, std::string& why) {
    std::string x, y;
    if (!Base64Member(o, "x", x) || !Base64Member(o, "y", y) || x.size() != kP256CoordinateBytes ||
        y.size() != kP256CoordinateBytes) {
        why = "a P-256 key needs \"x\" and \"y\" of 32 bytes each in base64url";
        return nullptr;
    }
    // 1 + 32 + 32 = 65 bytes; the exact sizes checked above fix where x ends and y begins. The
    // builder keeps a pointer into this string, so it must outlive FromData.
    const std::string point = std::string(1, '\x04') + x + y;  // uncompressed
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    std::shared_ptr<EVP_PKEY> key;
    if (build &&
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) == 1)
        key = FromData("EC", build);
    OSSL_PARAM_BLD_free(build);
    if (!key) why = "OpenSSL refuses the P-256 key (not a point on the curve?)";
    return key;
}

std::shared_ptr<EVP_PKEY> Ed25519Key(const json::object& o, std::string& why) {
    std::string x;
    if (!Base64Member(o, "x", x) || x.size() != kEd25519KeyBytes) {
        why = "an Ed25519 key needs \"x\" of 32 bytes in base64url";
        return nullptr;
    }
    // The key is one plain byte string, so it needs no parameter builder.
    auto key = Own(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size()));
    if (!key) why = "OpenSSL refuses the Ed25519 key";
    return key;
}

}  // namespace

// Matches exact spelling only; "none", "HS256" or "rs256" give no algorithm.
std::optional<QORMsgJwks::Alg> QORMsgJwks::AlgByName(const std::string& name) {
    if (name == "RS256") return Alg::RS256;
    if (name == "ES256") return Alg::ES256;
    if (name == "EdDSA") return Alg::EdDSA;
    return std::nullopt;
}

const char* QORMsgJwks::AlgName(Alg alg) {
    switch (alg) {
        case Alg::RS256:
            return "RS256";
        case Alg::ES256:
            return "ES256";
        case Alg::EdDSA:
            return "EdDSA";
    }
    // Reached only by a value outside the enum; it keeps the result from being null.
    return "?";
}

std::string QORMsgJwks::Kids() const {
    std::string text;
    for (const Key& k : keys_) {
        if (!text.empty()) text += ", ";
        // A key without an id and one with an empty id look the same here, since both are stored
        // as "".
        text += k.kid.empty() ? std::string("(no kid)") : Shown(k.kid);
    }
    return text;
}

std::optional<QORMsgJwks> QORMsgJwks::Parse(const std::string& text, const std::string& source,
                                            std::string* error) {
    // Returns the empty result itself, so a failing check can report and leave in one statement;
    // `error` may be null.
    auto fail = [&](const std::string& why) -> std::optional<QORMsgJwks> {
        if (error) *error = "key set " + source + ": " + why;
        return std::nullopt;
    };
    if (text.size() > kMaxBytes) return fail("larger than " + std::to_string(kMaxBytes) + " bytes");
    boost::system::error_code ec;
    const json::value doc = json::parse(text, ec);
    if (ec) return fail("not JSON: " + ec.message());
    const json::value* keys = doc.is_object() ? doc.get_object().if_contains("keys") : nullptr;
    if (!keys || !keys->is_array()) return fail("expected an object with a \"keys\" array");

    QORMsgJwks set;
    std::size_t index = 0;
    // Notes gather in the set under construction, so they go out with it, or end up in the error
    // when no key was usable.
    auto skip = [&](const std::string& which, const std::string& why) {
        if (!set.notes_.empty()) set.notes_ += "; ";
        set.notes_ += which + " skipped: " + why;
    };
    for (const json::value& entry : keys->get_array()) {
        // Counts skipped entries too, so the number in a message is the position in the published
        // array, from 1.
        ++index;
        if (!entry.is_object()) return fail("key " + std::to_string(index) + " is not an object");
        const json::object& o = entry.get_object();
        bool hasKid = false;
        const auto kid = Member(o, "kid", &hasKid);
        if (hasKid && !kid)
            return fail("key " + std::to_string(index) + ": \"kid\" is not a string");
        const std::string which =
            "key " + std::to_string(index) + (kid ? " (kid " + Shown(*kid) + ")" : std::string());
        const auto kty = Member(o, "kty", nullptr);
        if (!kty) return fail(which + ": no \"kty\"");
        // Tested before "use" and "key_ops", so a symmetric key refuses the set even when those
        // members would have skipped it.
        if (*kty == "oct")
            return fail(which +
                        ": a symmetric key does not belong in a key set (HS256 takes "
                        "--auth-jwt-secret-file)");
        bool hasUse = false;
        const auto use = Member(o, "use", &hasUse);
        // An absent "use" passes. One that is not a string is an empty optional, which differs
        // from "sig" and so skips the key.
        if (hasUse && use != "sig") {
            skip(which, "its use is not \"sig\"");
            continue;
        }
        // An absent "key_ops" passes, but one that is not an array leaves `verify` false and skips
        // the key.
        if (const json::value* ops = o.if_contains("key_ops")) {
            bool verify = false;
            if (ops->is_array()) {
                for (const json::value& op : ops->get_array())
                    verify = verify || (op.is_string() && op.get_string() == "verify");
            }
            if (!verify) {
                skip(which, "its key_ops lack \"verify\"");
                continue;
            }
        }
        bool hasAlg = false;
        const auto algName = Member(o, "alg", &hasAlg);
        const auto crv = Member(o, "crv", nullptr);
        Alg alg;
        // The kind and curve alone pick the algorithm; an absent curve equals neither name.
        if (*kty == "RSA") {
            alg = Alg::RS256;
        } else if (*kty == "EC" && crv == "P-256") {
            alg = Alg::ES256;
        } else if (*kty == "OKP" && crv == "Ed25519") {
            alg = Alg::EdDSA;
        } else {
            skip(which, "kind " + Shown(*kty) + (crv ? " on " + Shown(*crv) : std::string()) +
                            " is not used");
            continue;
        }
        // "alg" can only confirm that choice: an RSA key marked "RS512" is skipped, not used for
        // RS256.
        if (hasAlg && algName != AlgName(alg)) {
            skip(which, "its alg is not " + std::string(AlgName(alg)));
            continue;
        }
        std::string why;
        std::shared_ptr<EVP_PKEY> key = alg == Alg::RS256   ? RsaKey(o, why)
                                        : alg == Alg::ES256 ? P256Key(o, why)
                                                            : Ed25519Key(o, why);
        if (!key) return fail(which + ": " + why);
        // Tested before the insertion: 64 usable keys pass and a 65th refuses the set. Skipped
        // keys do not count.
        if (set.keys_.size() == kMaxKeys)
            return fail("more than " + std::to_string(kMaxKeys) + " usable keys");
        // Compares with kept keys only, so an id shared with a skipped key is no clash. Several
        // keys without an id may stand side by side.
        for (const Key& k : set.keys_) {
            if (kid && k.kid == *kid) return fail(which + ": its kid is not unique");
        }
        set.keys_.push_back({kid.value_or(std::string()), alg, std::move(key)});
    }
    if (set.keys_.empty())
        return fail("no usable key (RSA, EC P-256 or Ed25519 for signatures)" +
                    (set.notes_.empty() ? std::string() : ": " + set.notes_));
    return set;
}

std::optional<QORMsgJwks> QORMsgJwks::Read(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open the key set " + path;
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    // The last, short read sets the fail state but still delivers bytes, hence the gcount test. A
    // file of 5000 bytes gives 4096, then 904, then ends the loop at 0.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxBytes) break;  // Parse says so
    }
    return Parse(text, path, error);
}
