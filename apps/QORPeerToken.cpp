#include "apps/QORPeerToken.h"

#include <charconv>
#include <vector>

#include "apps/QORPeerLine.h"
#include "support/QORBase64Url.h"

namespace {

constexpr std::string_view kPeerVersion = "qor1";
constexpr std::string_view kAdminVersion = "qor1admin";
// A peer's token with rights to send.
constexpr std::string_view kRightsVersion = "qor1r";
// Version, key id, expiry, name, signature; qor1r has the rights before
// the signature.
constexpr std::size_t kFields = 5;
constexpr std::size_t kRightsFields = 6;
// A longer expiry could not be a real date, and would overflow.
constexpr std::size_t kMaxExpiryDigits = 18;

std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

}  // namespace

std::optional<QORPeerToken::Fields> QORPeerToken::Read(std::string_view token, bool* malformed) {
    *malformed = false;
    const std::vector<std::string_view> f = Split(token);
    if (f[0] != kPeerVersion && f[0] != kAdminVersion && f[0] != kRightsVersion)
        return std::nullopt;
    *malformed = true;
    // The rights are the dispatcher's to read, as the signature is: only
    // their place is checked here.
    if (f.size() != (f[0] == kRightsVersion ? kRightsFields : kFields)) return std::nullopt;
    const std::string_view expiry = f[2];
    if (expiry.empty() || expiry.size() > kMaxExpiryDigits) return std::nullopt;
    Fields fields;
    const auto [end, ec] =
        std::from_chars(expiry.data(), expiry.data() + expiry.size(), fields.expiry);
    if (ec != std::errc() || end != expiry.data() + expiry.size() || fields.expiry < 0)
        return std::nullopt;
    // The name as the dispatcher writes it: never empty, base64url in its
    // one canonical form.
    auto name = QORBase64Url::Decode(f[3]);
    if (f[3].empty() || !name) return std::nullopt;
    *malformed = false;
    fields.admin = f[0] == kAdminVersion;
    fields.name = std::move(*name);
    return fields;
}

std::string QORPeerToken::Check(std::string_view token, const std::string& name, std::int64_t now) {
    bool malformed = false;
    const auto fields = Read(token, &malformed);
    if (malformed)
        return "the token is not a whole dispatcher token (qor1.KEYID.EXPIRY.NAME.SIG, or "
               "qor1r.KEYID.EXPIRY.NAME.RIGHTS.SIG)";
    if (!fields) return {};
    if (fields->admin)
        return "this is an admin token, for `who` only: give it as --admin-token-file, and the "
               "peer's own token (qor-msgdispatcher token " +
               QORPeerLine::Quote(name) + ") as --token-file";
    if (fields->name != name)
        return "the token is for peer " + QORPeerLine::Quote(fields->name) + ", not " +
               QORPeerLine::Quote(name) + ": give " + QORPeerLine::Quote(name) +
               "'s token, or --name " + QORPeerLine::Quote(fields->name);
    if (fields->expiry <= now)
        return "the token expired " + std::to_string(now - fields->expiry) +
               " s ago: make a new one (qor-msgdispatcher token " + QORPeerLine::Quote(name) + ")";
    return {};
}
