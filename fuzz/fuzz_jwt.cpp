// fuzz_jwt - JSON Web Tokens, key sets and rights, all outside input.
//
// The first byte picks what the rest is:
//   0  a key set's text: Parse must not fail; a set it takes has keys,
//      each with a key OpenSSL made
//   1  a header and claims (two texts), signed here with HS256 and a known
//      secret, so that the claims are read: a token taken has a name the
//      dispatcher accepts, and its rights answer without failing
//   2  a whole token, verified against a fixed key set and secret: never
//      taken (nothing here can sign for the key set's keys, and the
//      secret's HMAC is not guessed)
//   3  rights text and a name: Parse, then MaySendTo, must not fail; a
//      right read back from its text form is the same
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/auth/QORMsgJwt.h"
#include "dispatcher/auth/QORMsgRights.h"
#include "fuzz/FuzzInput.h"
#include "support/QORBase64Url.h"

namespace {

const std::string kSecret(40, 's');

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_jwt: %s\n", what);
        std::abort();
    }
}

const QORMsgJwt::Config& Config() {
    static const QORMsgJwt::Config config = [] {
        QORMsgJwt::Config c;
        c.secret = kSecret;
        c.rightsClaim = "qor";
        c.audience = "qor";
        // An Ed25519 key (all zero bytes is no point OpenSSL refuses).
        auto set = QORMsgJwks::Parse(R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"e","x":")" +
                                         std::string(43, 'A') + R"("}]})",
                                     "fuzz", nullptr);
        if (set) c.keys = std::make_shared<const QORMsgJwks>(std::move(*set));
        return c;
    }();
    return config;
}

void CheckTaken(const QORMsgJwt::Result& r) {
    if (!r) return;
    Check(!r.name.empty() && r.name.size() <= QORMsgJwt::kMaxNameBytes, "name out of bounds");
    Check(r.name.find('\0') == std::string::npos, "name with NUL");
    if (r.rights) {
        Check(r.rights->Entries().size() <= QORMsgRights::kMaxEntries, "too many rights");
        r.rights->MayGroup();
        r.rights->MaySendTo(r.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int mode = in.Byte() % 4;
    const std::int64_t now = 1'700'000'000'000;
    if (mode == 0) {
        auto set = QORMsgJwks::Parse(in.Rest(), "fuzz", nullptr);
        if (set) {
            Check(!set->Keys().empty(), "a set without keys taken");
            for (const auto& k : set->Keys()) Check(k.key != nullptr, "a key without key");
        }
    } else if (mode == 1) {
        const std::string header = in.Text(255);
        const std::string claims = in.Rest();
        std::string token = QORBase64Url::Encode(header) + "." + QORBase64Url::Encode(claims);
        unsigned char mac[32];
        unsigned int length = 0;
        HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
             reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &length);
        token += "." + QORBase64Url::Encode(std::string(reinterpret_cast<char*>(mac), length));
        CheckTaken(QORMsgJwt::Verify(token, Config(), now));
    } else if (mode == 2) {
        const auto r = QORMsgJwt::Verify(in.Rest(), Config(), now);
        Check(!r, "a token nobody signed was taken");
    } else {
        const std::string text = in.Text(255);
        const std::string name = in.Rest();
        auto rights = QORMsgRights::Parse(text, nullptr);
        if (rights) {
            rights->MaySendTo(name);
            auto again = QORMsgRights::Parse(rights->Text(), nullptr);
            Check(again && again->Entries() == rights->Entries(), "rights not read back");
        }
    }
    return 0;
}
