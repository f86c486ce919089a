/*
 * Turns the parsed settings into a list of named checks, runs them one after another and writes an
 * "ok" or "FAILED" line for each. The checks hand the real work to the key, TLS, state file and
 * Redis code and keep only the verdict, so what they load is dropped again. A failing check
 * explains itself through a string that the loop prints after the check's label. One failure does
 * not stop the rest, so a single run shows every problem, followed by the settings themselves.
 */
#include "dispatcher/program/QORMsgConfigCheck.h"

#include <hiredis/hiredis.h>

#include <functional>
#include <string>
#include <vector>

#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/auth/QORMsgJwksFetcher.h"
#include "dispatcher/auth/QORMsgJwt.h"
#include "dispatcher/auth/QORMsgKeyFile.h"
#include "dispatcher/server/QORMsgTls.h"
#include "dispatcher/store/QORMsgStateFile.h"
#include "dispatcher/store/redis/QORRedisEndpoint.h"

namespace {

using Settings = QORMsgDispatcher::Settings;

// One PING, bounded in time, to the Redis the store names.
bool PingRedis(const std::string& store, std::string& why) {
    // A store that does not parse fails here, before any connection; the text shown is what Parse
    // put into `why`.
    auto endpoint = QORRedisEndpoint::Parse(store, &why);
    if (!endpoint) return false;
    const auto timeout =
        std::chrono::duration_cast<std::chrono::microseconds>(QORMsgConfigCheck::kStoreTimeout);
    // timeval wants whole seconds and the remaining microseconds apart: 3 s becomes {3, 0}, and
    // 2.5 s would become {2, 500000}.
    const timeval tv{static_cast<time_t>(timeout.count() / 1000000),
                     static_cast<suseconds_t>(timeout.count() % 1000000)};
    redisContext* c = endpoint->unixSocket
                          ? redisConnectUnixWithTimeout(endpoint->path.c_str(), tv)
                          : redisConnectWithTimeout(endpoint->host.c_str(), endpoint->port, tv);
    // hiredis returns null when it cannot allocate, but a context with `err` set when the
    // connection fails. That context still has to be freed, after its error text is copied.
    if (!c || c->err) {
        why = "cannot reach " + store + ": " + (c ? c->errstr : "out of memory");
        if (c) redisFree(c);
        return false;
    }
    // The connect time-out does not cover commands, so without this a server that accepts and then
    // stays silent would block the check. The limit holds for each step, not for the sum of them.
    redisSetTimeout(c, tv);
    bool ok = false;
    // PING shows that the server answers, SELECT that the database number exists: a server with 16
    // databases refuses SELECT 20. Both strings serve as redisCommand's format, so they must stay
    // free of '%'.
    for (const std::string& command :
         {std::string("PING"), "SELECT " + std::to_string(endpoint->db)}) {
        auto* reply = static_cast<redisReply*>(redisCommand(c, command.c_str()));
        // A null reply means the connection failed, with the reason in the context; an error reply
        // carries the server's own text.
        ok = reply && reply->type != REDIS_REPLY_ERROR;
        if (!ok)
            why = store + " does not answer " + command + ": " +
                  (reply ? std::string(reply->str, reply->len) : std::string(c->errstr));
        if (reply) freeReplyObject(reply);
        if (!ok) break;
    }
    redisFree(c);
    return ok;
}

// `what` labels the output line; `run` returns true on a pass and otherwise leaves the reason in
// its argument.
struct Check {
    std::string what;
    std::function<bool(std::string&)> run;
};

// The lambdas hold `s` by reference, so the settings must outlive the returned list. Optional
// settings add a check only when they are set.
std::vector<Check> Checks(const Settings& s) {
    std::vector<Check> checks;
    if (!s.stateFile.empty()) {
        checks.push_back({"state file " + s.stateFile, [&s](std::string& why) {
                              std::vector<QORMsgStore::Saved> saved;
                              // The order matters for the message: a malformed state file is
                              // reported before its writability is tried.
                              return QORMsgStateFile::Read(s.stateFile, saved, nullptr, &why) &&
                                     QORMsgStateFile::CheckWritable(s.stateFile, &why);
                          }});
    }
    if (!s.authKeyFile.empty()) {
        checks.push_back({"key file " + s.authKeyFile, [&s](std::string& why) {
                              return QORMsgKeyFile::Read(s.authKeyFile, &why).has_value();
                          }});
    }
    if (!s.authJwks.empty()) {
        checks.push_back({"key set " + s.authJwks, [&s](std::string& why) {
                              return QORMsgJwks::Read(s.authJwks, &why).has_value();
                          }});
    }
    if (!s.authJwksUrl.empty()) {
        // Its form only: the provider is asked at the start, with its own
        // time-outs, and a check should not wait on it.
        checks.push_back({"key set URL " + s.authJwksUrl, [&s](std::string& why) {
                              return QORMsgJwksFetcher::CheckUrl(s.authJwksUrl, &why);
                          }});
    }
    if (!s.authJwtSecretFile.empty()) {
        checks.push_back({"JWT secret file " + s.authJwtSecretFile, [&s](std::string& why) {
                              auto secret = QORMsgKeyFile::ReadSecret(s.authJwtSecretFile,
                                                                      "JWT secret file", &why);
                              // An unreadable file keeps ReadSecret's reason; one that is merely
                              // too short gets the reason below. Exactly kMinSecretBytes passes.
                              if (!secret) return false;
                              if (secret->size() >= QORMsgJwt::kMinSecretBytes) return true;
                              why = "it holds fewer than " +
                                    std::to_string(QORMsgJwt::kMinSecretBytes) + " bytes";
                              return false;
                          }});
    }
    if (!s.metricsTokenFile.empty()) {
        checks.push_back({"metrics token file " + s.metricsTokenFile, [&s](std::string& why) {
                              return QORMsgKeyFile::ReadSecret(s.metricsTokenFile,
                                                               "metrics token file", &why)
                                  .has_value();
                          }});
    }
    // Testing the certificate alone is enough, since the option parser refuses a certificate
    // without a key, a key without a certificate, and a client CA without both.
    if (!s.tlsCert.empty()) {
        checks.push_back(
            {"TLS certificate " + s.tlsCert + " and key " + s.tlsKey, [&s](std::string& why) {
                 return QORMsgTls::Make(s.tlsCert, s.tlsKey, s.tlsClientCa, &why).has_value();
             }});
    }
    // Any store other than "memory" is taken as a Redis endpoint.
    if (s.store != "memory") {
        checks.push_back(
            {"store " + s.store, [&s](std::string& why) { return PingRedis(s.store, why); }});
    }
    // Added whatever the settings are. Equal limits pass; a body limit of 2000 over a mailbox
    // limit of 1000 fails.
    checks.push_back({"limits", [&s](std::string& why) {
                          if (s.maxBodyBytes > s.mailboxMaxBytes) {
                              why = "max-body-bytes " + std::to_string(s.maxBodyBytes) +
                                    " is above mailbox-max-bytes " +
                                    std::to_string(s.mailboxMaxBytes) +
                                    ": a send that large is accepted and can never be queued";
                              return false;
                          }
                          return true;
                      }});
    return checks;
}

}  // namespace

// Warnings are printed but leave the result alone; only a failed check turns it false.
bool QORMsgConfigCheck::Run(const QORMsgDispatcherOptions::Result& options, std::ostream& out) {
    bool good = true;
    for (const std::string& file : options.configFiles) out << "read   " << file << "\n";
    for (const std::string& warning : options.warnings) out << "warn   " << warning << "\n";
    for (const Check& check : Checks(options.settings)) {
        std::string why;
        if (check.run(why)) {
            out << "ok     " << check.what << "\n";
        } else {
            out << "FAILED " << check.what << ": " << why << "\n";
            good = false;
        }
    }
    // The settings are printed after a failure too, so the reader can see which values were
    // checked.
    out << "\n# qor-msgdispatcher would run with:\n"
        << QORMsgDispatcherOptions::Describe(options) << "\n"
        << (good ? "the configuration is good\n" : "the configuration has errors\n");
    return good;
}
