// QORMsgAuthorizer.h - who may use which route of the dispatcher.
//
// With neither tokens nor client certificates configured, everything is
// allowed, as without this class. Otherwise:
//
//   route                      needs
//   poll of NAME               a token for NAME, or a client certificate naming NAME
//   peer send, group send      any valid token or verified client certificate,
//                              within the token's rights when it carries some
//   probe                      the same (so that a peer's Open fails early)
//   /healthz                   nothing
//   /metrics                   nothing, or the metrics token when one is set
//   admin API (P/admin/...)    an admin token (QORMsgToken::Kind::Admin), and
//                              nothing else: no peer token, no certificate;
//                              with tokens off it cannot be opened at all
//   status page (P/status)     nothing: the page is static code that holds no
//                              figure; its script asks the admin API for them
//
// Tokens are ours (QORMsgToken, with --auth-key-file) or JSON Web Tokens
// (QORMsgJwt, with a key set or an HS256 secret); either proves the name it
// carries, and the three ways can be on together.
//
// Rights: a token may carry what its holder may send to (QORMsgRights). A
// send beyond them is Refused with beyondRights set: the credential is
// good, so it is no guess to slow down. A token without rights, and a
// certificate, may send anywhere, unless Config::requireRights.
//
// An admin token opens the admin API only: every peer route refuses it, so
// an operator's token read off a screen cannot read or send messages.
//
// The acknowledgement of a message rides on the next request of the
// connection that received it; that request acknowledges only when its
// credential covers the mailbox (Decision::Covers), otherwise the message is
// handed back and delivered again.
//
// A missing credential is Missing (401 with "WWW-Authenticate: Bearer" when
// tokens are on); a bad, expired or foreign one is Refused (403). A
// certificate that failed verification is refused as well, whatever else
// the request holds. A token is read from the Authorization field only
// ("Bearer TOKEN"), never from the URL. Behind a proxy that verifies client
// certificates, the certificate it forwards counts as the connection's own
// would, and one that cannot be read is refused.
//
// Threading: Decide is const and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/auth/QORMsgClientCertificate.h"
#include "dispatcher/auth/QORMsgJwt.h"
#include "dispatcher/auth/QORMsgRights.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "dispatcher/common/QORMsgRoute.h"

class QORMsgAuthorizer {
  public:
    struct Config {
        std::vector<QORMsgToken::Key> keys;  // empty: tokens off
        bool clientCertificates = false;     // the TLS layer verifies client certificates
        std::string metricsToken;            // empty: /metrics open
        bool forwardedCertificates = false;  // a trusted proxy forwards verified certificates
        QORMsgJwt::Config jwt;               // JSON Web Tokens (off unless Enabled())
        bool requireRights = false;          // a send needs a token with rights that cover it
    };

    // What a request brings.
    struct Credentials {
        std::string_view authorization;  // the Authorization field's value ("" when absent)
        std::size_t authorizationFields = 0;
        const QORMsgClientCertificate* certificate = nullptr;  // null: plain HTTP
        // The client certificate a trusted proxy verified and forwarded
        // (QOR-Client-Cert); the session passes it only for connections
        // from such a proxy. Null: none.
        const QORMsgClientCertificate* forwardedCertificate = nullptr;
    };

    struct Decision {
        enum class Verdict { Allow, Missing, Refused };
        Verdict verdict = Verdict::Allow;
        std::string reason;                         // why not allowed, for the answer and the log
        bool everyone = false;                      // nothing is checked: covers any name
        std::string tokenName;                      // the name of a valid peer token, else empty
        std::string adminName;                      // the name of a valid admin token, else empty
        std::vector<std::string> certificateNames;  // of a verified certificate
        std::optional<QORMsgRights> rights;         // the peer token's, if it carries some
        bool beyondRights = false;                  // Refused: a send its rights do not allow

        bool Allowed() const { return verdict == Verdict::Allow; }
        // Covers says whether the credential proves `name`.
        bool Covers(const std::string& name) const;
        // Sender is the proven name a send comes from: the token's, else
        // the certificate's first; "" when nothing is checked.
        std::string Sender() const;
    };

    QORMsgAuthorizer() = default;
    explicit QORMsgAuthorizer(Config config) : config_(std::move(config)) {}

    // Enabled says whether anything is checked at all.
    bool Enabled() const {
        return Tokens() || config_.clientCertificates || config_.forwardedCertificates;
    }
    bool Tokens() const { return !config_.keys.empty() || config_.jwt.Enabled(); }
    bool ClientCertificates() const { return config_.clientCertificates; }
    bool ForwardedCertificates() const { return config_.forwardedCertificates; }
    bool MetricsToken() const { return !config_.metricsToken.empty(); }

    // Decide decides on a request for `route` with `credentials` at Unix
    // time `now` (seconds).
    Decision Decide(const QORMsgRoute& route, const Credentials& credentials,
                    std::int64_t now) const;
    // Decide at the current time.
    Decision Decide(const QORMsgRoute& route, const Credentials& credentials) const;

    // WithKeySet is this authorizer with `keys` as its JSON Web Key Set (a
    // refresh from --auth-jwks-url), all else the same.
    QORMsgAuthorizer WithKeySet(std::shared_ptr<const QORMsgJwks> keys) const;

  private:
    Decision DecideMetrics(const Credentials& credentials) const;
    Decision DecideAdmin(const Credentials& credentials, std::int64_t now) const;
    // PeerToken checks a peer route's bearer token into `d`; false with
    // the refusal in `d` when it does not hold.
    bool PeerToken(std::string_view token, std::int64_t now, Decision& d) const;

    Config config_;
};
