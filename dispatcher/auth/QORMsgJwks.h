// QORMsgJwks.h - a JSON Web Key Set: the public keys that verify JSON Web
// Tokens, as an identity provider publishes them at its jwks_uri.
//
// Keys used: RSA (at least kMinRsaBits) for RS256, EC on P-256 for ES256,
// OKP on Ed25519 for EdDSA. A key whose "use" is not "sig", whose
// "key_ops" lack "verify", whose "alg" is none of those three, or of
// another kind or curve (a provider's encryption keys, say) is skipped and
// named in Notes(). A symmetric ("oct") key is refused outright: an HMAC
// secret published in a key set is no secret, and HS256 is verified only
// against --auth-jwt-secret-file. A key of a used kind that is malformed
// refuses the whole set, as does a set with no usable key.
//
// Immutable after Parse; shared between threads by shared_ptr.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QORMsgJwks {
  public:
    // Largest key set read (file or answer), most keys used from it.
    static constexpr std::size_t kMaxBytes = 256 * 1024;
    static constexpr std::size_t kMaxKeys = 64;
    static constexpr int kMinRsaBits = 2048;

    // The algorithms a key may verify.
    enum class Alg { RS256, ES256, EdDSA };

    struct Key {
        std::string kid;  // may be empty
        Alg alg = Alg::RS256;
        std::shared_ptr<EVP_PKEY> key;
    };

    // Parse reads a set from its JSON text ({"keys": [...]}); `source`
    // names it in the error.
    static std::optional<QORMsgJwks> Parse(const std::string& text, const std::string& source,
                                           std::string* error);
    // Read reads and parses the file at `path`.
    static std::optional<QORMsgJwks> Read(const std::string& path, std::string* error);

    // AlgByName maps a token header's "alg" onto the algorithms above.
    static std::optional<Alg> AlgByName(const std::string& name);
    static const char* AlgName(Alg alg);

    const std::vector<Key>& Keys() const { return keys_; }
    // Notes says which keys were skipped, and why ("" when none was).
    const std::string& Notes() const { return notes_; }
    // Kids lists the key ids, for the log ("a1, b2").
    std::string Kids() const;

  private:
    std::vector<Key> keys_;
    std::string notes_;
};
