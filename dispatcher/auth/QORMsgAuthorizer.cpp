/*
 * Decides whether a request may use its route, from the route's kind, the Authorization field and
 * up to two client certificates. Metrics and admin routes are settled first by their own rules;
 * routes that neither read nor add messages pass. For the rest, certificates are gathered first,
 * then the bearer token, and the names they prove are checked against the polled mailbox, or the
 * token's rights against the send. Refusals are returned as decisions with a reason, and nothing
 * here changes the authorizer, so calls share only its constant configuration.
 */
#include "dispatcher/auth/QORMsgAuthorizer.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>

namespace {

using Decision = QORMsgAuthorizer::Decision;
using Verdict = Decision::Verdict;
using Kind = QORMsgRoute::Kind;

// The other fields keep their defaults, so a refusal proves no name unless the caller adds one
// afterwards.
Decision Deny(Verdict verdict, std::string reason) {
    Decision d;
    d.verdict = verdict;
    d.reason = std::move(reason);
    return d;
}

// The token of a "Bearer TOKEN" value (the scheme in any case, blanks
// around the token ignored); false for another scheme or none.
bool BearerToken(std::string_view value, std::string_view& token) {
    constexpr std::string_view kScheme = "bearer";
    // The scheme alone is no token. Requiring at least one more byte also keeps the front() after
    // the prefix is cut off valid.
    if (value.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    value.remove_prefix(kScheme.size());
    // "Bearerabc" is another scheme, not a token "abc".
    if (value.front() != ' ' && value.front() != '\t') return false;
    // A value of blanks only after the scheme leaves an empty token and still counts as a bearer
    // token, so the caller goes on to check it.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    token = value;
    return true;
}

// Equal in a time that depends on neither text: both are hashed first.
bool SameSecret(std::string_view a, std::string_view b) {
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    // Both digests are 32 bytes, so texts of different lengths can be compared without a length
    // test that would end early.
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

bool QORMsgAuthorizer::Decision::Covers(const std::string& name) const {
    if (everyone) return true;
    // An empty token name means no token; without this test it would cover a mailbox with an empty
    // name.
    if (!tokenName.empty() && tokenName == name) return true;
    for (const std::string& n : certificateNames) {
        if (n == name) return true;
    }
    return false;
}

std::string QORMsgAuthorizer::Decision::Sender() const {
    if (!tokenName.empty()) return tokenName;
    if (!certificateNames.empty()) return certificateNames.front();
    return {};
}

QORMsgAuthorizer QORMsgAuthorizer::WithKeySet(std::shared_ptr<const QORMsgJwks> keys) const {
    // Works on a copy, so threads still deciding with this authorizer keep the key set they began
    // with.
    Config config = config_;
    config.jwt.keys = std::move(keys);
    return QORMsgAuthorizer(std::move(config));
}

Decision QORMsgAuthorizer::Decide(const QORMsgRoute& route, const Credentials& c) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return Decide(route, c, now);
}

// On success only the token's name and rights are written, so certificate names already in the
// decision stay. On failure the whole decision is replaced by the refusal, and those names are
// gone.
bool QORMsgAuthorizer::PeerToken(std::string_view token, std::int64_t now, Decision& d) const {
    // The token's form picks the one verifier that sees it; a JSON Web Token that fails is not
    // tried again as a qor1 token.
    if (QORMsgJwt::LooksLikeJwt(token)) {
        if (!config_.jwt.Enabled()) {
            d = Deny(Verdict::Refused,
                     "JSON Web Tokens are not accepted here (no --auth-jwks, --auth-jwks-url or "
                     "--auth-jwt-secret-file)");
            return false;
        }
        // The seconds of `now` are enough: tests pass a fixed one, and a
        // leeway below a second is no use over a network.
        auto verified = QORMsgJwt::Verify(token, config_.jwt, now * 1000);
        if (!verified) {
            d = Deny(Verdict::Refused, QORMsgJwt::Describe(verified.error));
            return false;
        }
        d.tokenName = std::move(verified.name);
        d.rights = std::move(verified.rights);
        return true;
    }
    if (config_.keys.empty()) {
        d = Deny(Verdict::Refused, "qor1 tokens are not accepted here (no --auth-key-file)");
        return false;
    }
    auto verified = QORMsgToken::Verify(token, config_.keys, now);
    if (!verified) {
        d = Deny(Verdict::Refused, QORMsgToken::Describe(verified.error));
        return false;
    }
    // Admin and peer tokens are verified with the same keys, so a good signature is not enough and
    // the kind has to be checked as well.
    if (verified.kind == QORMsgToken::Kind::Admin) {
        d = Deny(Verdict::Refused, "an admin token opens the admin API only");
        return false;
    }
    d.tokenName = std::move(verified.name);
    d.rights = std::move(verified.rights);
    return true;
}

Decision QORMsgAuthorizer::DecideMetrics(const Credentials& c) const {
    if (config_.metricsToken.empty()) return Decision{};
    std::string_view token;
    // Another scheme counts as no token, hence Missing and not Refused.
    if (c.authorizationFields == 0 || !BearerToken(c.authorization, token))
        return Deny(Verdict::Missing, "the metrics token is needed (Authorization: Bearer ...)");
    // Two fields are refused even when the first holds the right token.
    if (c.authorizationFields > 1 || !SameSecret(token, config_.metricsToken))
        return Deny(Verdict::Refused, "wrong metrics token");
    return Decision{};
}

Decision QORMsgAuthorizer::DecideAdmin(const Credentials& c, std::int64_t now) const {
    std::string_view token;
    if (c.authorizationFields == 0 || !BearerToken(c.authorization, token))
        return Deny(Verdict::Missing,
                    "an admin token is needed (Authorization: Bearer ...; qor-msgdispatcher token "
                    "--admin)");
    if (c.authorizationFields > 1)
        return Deny(Verdict::Refused, "more than one Authorization field");
    // Certificates, forwarded or not, say who a peer is, not that it may
    // look into every mailbox: without keys, nobody can.
    if (config_.keys.empty())
        return Deny(Verdict::Refused,
                    "the admin API needs admin tokens, and this dispatcher has no key file "
                    "(--auth-key-file)");
    if (QORMsgJwt::LooksLikeJwt(token))
        return Deny(Verdict::Refused, "a JSON Web Token does not open the admin API");
    auto verified = QORMsgToken::Verify(token, config_.keys, now);
    if (!verified) return Deny(Verdict::Refused, QORMsgToken::Describe(verified.error));
    if (verified.kind != QORMsgToken::Kind::Admin)
        return Deny(Verdict::Refused, "a peer's token does not open the admin API");
    // Only the admin name is set. The token name stays empty, so this decision covers no mailbox
    // and names no sender.
    Decision d;
    d.adminName = std::move(verified.name);
    return d;
}

Decision QORMsgAuthorizer::Decide(const QORMsgRoute& route, const Credentials& c,
                                  std::int64_t now) const {
    // A metrics token alone does not enable authorization, which is why metrics are still checked
    // inside this branch.
    if (!Enabled()) {
        // As without authorization: any request acknowledges what its
        // connection received.
        Decision d = route.kind == Kind::Metrics ? DecideMetrics(c) : Decision{};
        // Set on a metrics refusal too; it speaks of mailbox names only and leaves the verdict as
        // it is.
        d.everyone = true;
        return d;
    }
    // Metrics and admin requests return before any certificate is looked at, so an untrusted one
    // does not refuse them.
    if (route.kind == Kind::Metrics) return DecideMetrics(c);
    if (route.kind == Kind::AdminMailboxes || route.kind == Kind::AdminMailbox ||
        route.kind == Kind::AdminServer)
        return DecideAdmin(c, now);
    // A route kind not listed here is allowed without a credential, so a new kind that reads or
    // adds messages must join the list.
    switch (route.kind) {
        case Kind::Probe:
        case Kind::Poll:
        case Kind::Group:
        case Kind::Peer:
            break;
        default:
            // Nothing read or added: /healthz, the status page's code, and
            // requests answered 400 or 404.
            return Decision{};
    }

    Decision d;
    // The connection's own certificate, and the one a trusted proxy
    // forwarded: either one that fails refuses the request.
    bool certified = false;
    for (const QORMsgClientCertificate* cert :
         {c.certificate, config_.forwardedCertificates ? c.forwardedCertificate : nullptr}) {
        if (!cert) continue;
        // Returns at once, even if the other certificate was verified or a good token is present.
        if (cert->state == QORMsgClientCertificate::State::Untrusted)
            return Deny(Verdict::Refused, "client certificate not trusted: " + cert->problem);
        if (cert->state != QORMsgClientCertificate::State::Verified) continue;
        certified = true;
        // The connection's own names come before the forwarded ones, and Sender takes the first. A
        // verified certificate without names still counts as certified.
        d.certificateNames.insert(d.certificateNames.end(), cert->names.begin(), cert->names.end());
    }

    // A bearer token that fails refuses the request even beside a verified certificate. A field
    // with another scheme is passed over, and the certificate may still carry the request.
    if (Tokens()) {
        if (c.authorizationFields > 1)
            return Deny(Verdict::Refused, "more than one Authorization field");
        std::string_view token;
        if (c.authorizationFields == 1 && BearerToken(c.authorization, token) &&
            !PeerToken(token, now, d))
            return d;
    }

    if (d.tokenName.empty() && !certified) {
        if (Tokens())
            return Deny(Verdict::Missing, "a token is needed (Authorization: Bearer ...)");
        return Deny(Verdict::Refused, "a client certificate is needed");
    }
    // Token and certificate names add up: a token for "a" with a certificate for "b" may poll
    // either, while polling "c" is refused as "token for another name".
    if (route.kind == Kind::Poll && !d.Covers(route.name)) {
        Decision refused =
            Deny(Verdict::Refused, d.tokenName.empty() ? "client certificate for another name"
                                                       : "token for another name");
        refused.tokenName = std::move(d.tokenName);
        return refused;
    }
    if (route.kind == Kind::Group || route.kind == Kind::Peer) {
        // A token's rights bind even when a certificate comes with it. Without rights the setting
        // decides: a request with only a certificate may send anywhere, or nowhere once rights are
        // required. A probe skips this check, so it can succeed where a send is refused.
        const bool allowed = d.rights
                                 ? (route.kind == Kind::Group ? d.rights->MayGroup()
                                                              : d.rights->MaySendTo(route.name))
                                 : !config_.requireRights;
        if (!allowed) {
            Decision refused =
                Deny(Verdict::Refused,
                     !d.rights ? "not allowed to send: this dispatcher requires tokens with rights"
                     : route.kind == Kind::Group ? "not allowed to send to the group"
                                                 : "not allowed to send to " + route.name);
            // Also set when the credential carries no rights at all but the dispatcher requires
            // them.
            refused.beyondRights = true;
            refused.tokenName = std::move(d.tokenName);
            refused.certificateNames = std::move(d.certificateNames);
            refused.rights = std::move(d.rights);  // the log says beyond them, or none
            return refused;
        }
    }
    return d;
}
