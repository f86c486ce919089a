/*
 * Turns the dispatcher's settings into the configuration an authorizer is built from, and words
 * that configuration for a log line. Loading goes source by source: key file, metrics token,
 * certificate switches, JSON Web Token keys and secret, then claim names and rights. The first
 * source that fails ends it with false. Checks that span several settings come after the values
 * they compare are in place. The describing half reads only the finished configuration, so it
 * reports what was loaded and not what was asked for.
 */
#include "dispatcher/auth/QORMsgAuthSettings.h"

#include <utility>

#include "dispatcher/auth/QORMsgJwt.h"
#include "dispatcher/auth/QORMsgKeyFile.h"

bool QORMsgAuthSettings::Load(const QORMsgDispatcherSettings& s,
                              const std::shared_ptr<const QORMsgJwks>& fetched,
                              QORMsgAuthorizer::Config& config, std::string* error) {
    // Nothing of an earlier load survives. After a false return the configuration may be half
    // filled and is not to be used.
    config = {};
    if (!s.authKeyFile.empty()) {
        auto keys = QORMsgKeyFile::Read(s.authKeyFile, error);
        if (!keys) return false;
        config.keys = std::move(*keys);
    }
    if (!s.metricsTokenFile.empty()) {
        auto token = QORMsgKeyFile::ReadSecret(s.metricsTokenFile, "metrics token file", error);
        if (!token) return false;
        config.metricsToken = std::move(*token);
    }
    // Certificates need no file read here; naming a CA or a forwarding proxy is enough to switch
    // them on.
    config.clientCertificates = !s.tlsClientCa.empty();
    config.forwardedCertificates = !s.trustForwardedClientName.empty();
    if (!s.authJwks.empty() && !s.authJwksUrl.empty()) {
        if (error)
            *error =
                "give the key set as a file (--auth-jwks) or a URL (--auth-jwks-url), not both";
        return false;
    }
    QORMsgJwt::Config& jwt = config.jwt;
    if (!s.authJwks.empty()) {
        auto set = QORMsgJwks::Read(s.authJwks, error);
        if (!set) return false;
        jwt.keys = std::make_shared<const QORMsgJwks>(std::move(*set));
    }
    // A key set read from a file wins; otherwise the fetched one is taken, which may be null when
    // no fetch has succeeded yet.
    jwt.keys = jwt.keys ? jwt.keys : fetched;
    if (!s.authJwtSecretFile.empty()) {
        auto secret = QORMsgKeyFile::ReadSecret(s.authJwtSecretFile, "JWT secret file", error);
        if (!secret) return false;
        // A secret of exactly the minimum length passes.
        if (secret->size() < QORMsgJwt::kMinSecretBytes) {
            if (error)
                *error = "the JWT secret file " + s.authJwtSecretFile + " holds fewer than " +
                         std::to_string(QORMsgJwt::kMinSecretBytes) + " bytes";
            return false;
        }
        jwt.secret = std::move(*secret);
    }
    // Checked even when no JSON Web Tokens are configured.
    if (s.authJwtNameClaim.empty()) {
        if (error) *error = "--auth-jwt-name-claim is empty";
        return false;
    }
    jwt.nameClaim = s.authJwtNameClaim;
    jwt.issuer = s.authJwtIssuer;
    jwt.audience = s.authJwtAudience;
    jwt.rightsClaim = s.authJwtRightsClaim;
    jwt.leewayMs = s.authJwtLeewayMs;
    config.requireRights = s.authRequireRights;
    // The URL counts as a token source by itself, since its key set may not have been fetched yet
    // and the JWT part may still be off.
    if (config.requireRights && config.keys.empty() && !jwt.Enabled() && s.authJwksUrl.empty()) {
        if (error)
            *error =
                "--auth-require-rights needs tokens (--auth-key-file, --auth-jwks, "
                "--auth-jwks-url or --auth-jwt-secret-file)";
        return false;
    }
    return true;
}

std::string QORMsgAuthSettings::Describe(const QORMsgAuthorizer::Config& c) {
    std::string text;
    if (!c.keys.empty()) text += " auth tokens (" + std::to_string(c.keys.size()) + " keys)";
    if (c.clientCertificates) text += " auth client-certificates";
    if (c.forwardedCertificates) text += " auth forwarded-client-certificates";
    if (c.jwt.keys)
        text += " auth jwt-keys (" + std::to_string(c.jwt.keys->Keys().size()) + ": " +
                c.jwt.keys->Kids() + ")";
    if (!c.jwt.secret.empty()) text += " auth jwt-hs256";
    if (c.requireRights) text += " auth require-rights";
    // The metrics token does not count as authorization: with nothing else set the text is " auth
    // off metrics-token".
    if (c.keys.empty() && !c.clientCertificates && !c.forwardedCertificates && !c.jwt.Enabled())
        text += " auth off";
    if (!c.metricsToken.empty()) text += " metrics-token";
    return text;
}
