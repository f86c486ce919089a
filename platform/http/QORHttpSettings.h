// QORHttpSettings.h - the settings every QORHttpClient uses.
//
// The settings are process-wide. On first use they are read once from the
// environment (an unset or empty variable keeps the default):
//
//   QOR_HTTP_CA_FILE             CA bundle (PEM) that verifies servers;
//                                default: the system's bundle
//   QOR_HTTP_CLIENT_CERT         client certificate (PEM), for servers that ask
//   QOR_HTTP_CLIENT_KEY          its private key (PEM)
//   QOR_HTTP_CONNECT_TIMEOUT_MS  connect time-out, ms, > 0 (default 10000)
//   QOR_HTTP_TIMEOUT_MS          whole-request time-out, ms, > 0 (default 90000,
//                                well above a dispatcher's long-poll hold); a
//                                retried POST's tries all fit in it
//   QOR_HTTP_ATTEMPT_TIMEOUT_MS  one try of a retried POST (PostRetried), ms,
//                                > 0 (default 30000); never more than what is
//                                left of the whole-request time-out
//   QOR_HTTP_MAX_ANSWER_BYTES    largest answer body accepted, 0..2147483647
//                                (default 67108864, 64 MiB)
//   QOR_HTTP_AUTHORIZATION_FILE  a file holding the token that every request
//                                carries as "Authorization: Bearer TOKEN"
//                                (read at first use, and again whenever it
//                                changes: see bearerTokenFile); default: none
//
// A variable that does not parse, or is out of range, makes every Post fail
// with QORHttpError_Settings (nothing is sent) until Set() replaces the
// settings; Error() says which variable and why. Certificate verification and
// host-name checks are always on; no setting turns them off.
//
// Set() replaces the settings for every client from its next Post on (a Post
// in flight keeps what it started with). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORHttpSettings {
  public:
    static constexpr long kDefaultConnectTimeoutMs = 10000;
    static constexpr long kDefaultTimeoutMs = 90000;
    static constexpr long kDefaultAttemptTimeoutMs = 30000;
    static constexpr int64_t kDefaultMaxAnswerBytes = 64ll << 20;
    // Answer lengths travel as a signed 32-bit int.
    static constexpr int64_t kLargestMaxAnswerBytes = 2147483647;

    std::string caFile;      // empty: the system's CA bundle
    std::string clientCert;  // empty: no client certificate
    std::string clientKey;   // empty: the key is in clientCert's file, or none
    long connectTimeoutMs = kDefaultConnectTimeoutMs;
    long timeoutMs = kDefaultTimeoutMs;
    long attemptTimeoutMs = kDefaultAttemptTimeoutMs;
    int64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
    // Sent as "Authorization: Bearer <bearerToken>" with every request; empty:
    // no Authorization field. Visible ASCII only, so it cannot break the head.
    std::string bearerToken;
    // When set, the token is this file's instead: before each request its
    // modification time and size are looked at (a stat), and when they
    // changed it is read again, so that a token renewed in the file is
    // sent from the next request on, without a restart. When it cannot be
    // read (gone, or half written), the last token read from it stays. Write
    // a new token to a temporary file and rename it over this one.
    std::string bearerTokenFile;

    // Longest token accepted.
    static constexpr size_t kMaxBearerTokenBytes = 4096;

    // BearerTokenNow gives the token a request sends now: bearerToken, or
    // with bearerTokenFile the file's, read again if it changed.
    std::string BearerTokenNow() const;

    // Check gives "" when these settings are usable, else the reason.
    std::string Check() const;

    // ReadTokenFile reads a token from `path`: the file's one word, without
    // the blanks and line ends around it. "" when it did, else why.
    static std::string ReadTokenFile(const std::string& path, std::string* token);
    // TokenFileWarning gives "" unless others than its owner may read the
    // file at `path` (its group or other read bit), else a line that says
    // so and what to do. Nothing is refused: a host decides what to say.
    static std::string TokenFileWarning(const std::string& path);

    // Get gives the settings in force.
    static QORHttpSettings Get();
    // Set puts `settings` in force. False when Check() refuses them: nothing
    // changes and *error (when given) receives the reason.
    static bool Set(const QORHttpSettings& settings, std::string* error = nullptr);
    // Reset puts back what the environment gave on first use (with its error,
    // if it had one).
    static void Reset();
    // Error gives "" when the settings in force are usable, else why the
    // environment's were not (e.g. "QOR_HTTP_TIMEOUT_MS: not a number: abc").
    static std::string Error();
    // Warning gives "" unless the environment's settings work but should
    // be fixed (QOR_HTTP_AUTHORIZATION_FILE readable by others), else why;
    // for the host to print, since the client prints nothing.
    static std::string Warning();
};
