/*
 * Answers the admin requests about the dispatcher with JSON: the server's facts, a page of
 * mailboxes, or one mailbox. Handle picks the question by the route's kind, asks the store's
 * views, and the callback it leaves there builds the body and hands it to `done`; a request
 * refused beforehand goes to `done` directly. Names and other text that may hold arbitrary bytes
 * pass through JsonText, which makes them valid UTF-8 at the price of losing bad bytes. PathName
 * gives the exact form instead, and FormDecode, used by ParseQuery, turns that form back into the
 * same bytes.
 */
#include "dispatcher/admin/QORMsgAdminApi.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <utility>

#include "version/QORVersion.h"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Drops the part below a millisecond: 1999 microseconds give 1.
std::int64_t Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Wall time since the system clock's epoch, for a reader to compare with other clocks. Ages and
// uptime are taken from the steady clock instead, which setting the system time does not move.
std::int64_t WallMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An absent duration becomes JSON null, so that a reader can tell it from an age of 0 ms.
json::value OptionalMs(const std::optional<Clock::duration>& d) {
    return d ? json::value(Ms(*d)) : json::value(nullptr);
}

// `why` may carry bytes from the request, such as a mailbox name or a query key, so it is made
// valid UTF-8 here; callers can pass it raw.
QORMsgAdminApi::Answer Error(int status, const std::string& why) {
    return {status, json::serialize(json::object{{"error", QORMsgAdminApi::JsonText(why)}}) + "\n"};
}

QORMsgAdminApi::Answer Ok(const json::value& v) { return {200, json::serialize(v) + "\n"}; }

// "Polling now": a member whose poll is held, or whose last poll began or
// ended within the hold (it is between two polls).
bool PollingNow(const QORMsgStore::MailboxInfo& m, std::uint32_t holdMs) {
    // The order matters: a peer that is no group member is reported as not polling, whatever its
    // last poll's age. With a hold of 25000 ms, a member without a held poll still counts at an
    // age of 25000 ms and no longer at 25001; one with no known age does not count.
    if (!m.member) return false;
    if (m.pollHeld) return true;
    return m.lastPollAge && Ms(*m.lastPollAge) <= std::int64_t(holdMs);
}

// One mailbox as both the list and the single view show it. `name` is for reading and may hold
// replacement characters; `path_name` is the exact name, to be put in a URL.
json::object MailboxJson(const QORMsgStore::MailboxInfo& m, std::uint32_t holdMs) {
    return json::object{
        {"name", QORMsgAdminApi::JsonText(m.name)},
        {"path_name", QORMsgAdminApi::PathName(m.name)},
        {"member", m.member},
        {"polling", PollingNow(m, holdMs)},
        {"poll_held", m.pollHeld},
        {"queued_messages", m.queuedMessages},
        {"queued_bytes", m.queuedBytes},
        {"oldest_message_age_ms", OptionalMs(m.oldestAge)},
        {"last_poll_age_ms", OptionalMs(m.lastPollAge)},
        {"delivered", m.delivered},
        {"redelivered", m.redelivered},
    };
}

// Takes either case of hex digit; -1 marks any other character, which FormDecode relies on to
// refuse an escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one key or value of a query, already cut at `&` and `=`, so an escaped `%26` or `%3D`
// stays part of the text. On false, `out` holds only what was decoded before the bad escape and
// must not be used.
bool FormDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // Both digits must lie inside the input: "%41" has size 3, so 0 + 2 < 3 holds and 4 *
            // 16 + 1 gives 65, 'A'. "%4" fails the test, gets -1 and is refused without reading
            // past the end.
            const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step passes the '%'. A decoded byte is not
            // looked at again, so "%2B" stays a plus sign and does not become a space.
            i += 2;
        }
        out.push_back(c);
    }
    return true;
}

// The threads of this process, as the kernel counts them; 0 when unknown.
std::uint64_t ProcessThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The match must be at the start of the line; the conversion skips the blanks between the
        // colon and the number.
        if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
    }
    return 0;
}

// Host name and process id, so that two dispatchers on one host differ. If the host name cannot be
// read, the part before the colon is empty.
std::string NodeName() {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zero in the last place survives and ends
    // the string even when a long name is cut.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(::getpid());
}

json::object ServerJson(const QORMsgAdminView& server) {
    const auto& s = server.Settings();
    // The facts are taken once and kept for the whole answer; `m` refers into this local copy, so
    // it must not outlive it.
    const QORMsgAdminView::Facts facts = server.AdminFacts();
    const QORMsgMetrics& m = facts.metrics;
    const auto now = Clock::now();
    return json::object{
        {"version", QORVersion::Number()},
        {"build", QORVersion::Describe()},  // git describe; "" outside a checkout
        {"node", QORMsgAdminApi::JsonText(NodeName())},
        {"now_ms", WallMs(std::chrono::system_clock::now())},
        {"started_ms", WallMs(facts.startedWall)},
        {"uptime_ms", Ms(now - facts.started)},
        {"store", QORMsgAdminApi::JsonText(facts.storeKind)},
        // How far the store is behind (nothing out, in memory), and the
        // sends refused for it.
        {"store_link",
         json::object{{"up", m.storeUp},
                      {"in_flight", m.storeInFlight},
                      {"oldest_in_flight_ms", std::int64_t(m.storeOldestInFlightSeconds * 1000)},
                      {"busy_total", m.storeBusy}}},
        {"path", QORMsgAdminApi::JsonText(facts.prefix.empty() ? "/" : facts.prefix)},
        {"tls", facts.tls},
        // The I/O threads that run the connections (the store on one of them).
        {"threads", json::object{{"io", m.threads}, {"process", ProcessThreads()}}},
        {"connections", json::object{{"open", m.connections},
                                     {"max", s.maxConnections},
                                     {"evicted_total", m.connectionsEvicted}}},
        {"auth", json::object{{"tokens", facts.tokens},
                              {"client_certificates", facts.clientCertificates},
                              // The key keeps its name from when names were forwarded.
                              {"forwarded_client_names", facts.forwardedCertificates},
                              {"metrics_token", facts.metricsToken}}},
        {"gauges", json::object{{"mailboxes", m.mailboxes},
                                {"members", m.members},
                                {"queued_messages", m.queuedMessages},
                                {"queued_bytes", m.queuedBytes},
                                {"held_polls", m.heldPolls},
                                {"group_backlog_messages", m.groupBacklog}}},
        {"counters", json::object{{"messages_queued_total", m.messagesQueued},
                                  {"messages_delivered_total", m.messagesDelivered},
                                  {"messages_redelivered_total", m.messagesRedelivered},
                                  {"messages_rejected_total", m.messagesRejected},
                                  {"messages_dropped_total", m.messagesDropped},
                                  {"mailboxes_dropped_total", m.mailboxesDropped},
                                  {"mailboxes_evicted_total", m.mailboxesEvicted},
                                  {"polls_replaced_total", m.pollsReplaced},
                                  {"auth_missing_total", m.authMissing},
                                  {"auth_refused_total", m.authRefused},
                                  {"sends_beyond_rights_total", m.sendsBeyondRights},
                                  {"requests_failed_internal_total", m.requestsFailedInternal},
                                  {"handlers_failed_internal_total", m.handlersFailedInternal}}},
        {"limits", json::object{{"hold_ms", s.holdMs},
                                {"linger_ms", s.lingerMs},
                                {"max_body_bytes", s.maxBodyBytes},
                                {"mailbox_max_messages", s.mailboxMaxMessages},
                                {"mailbox_max_bytes", s.mailboxMaxBytes},
                                {"max_mailboxes", s.maxMailboxes},
                                {"max_queued_bytes", s.maxQueuedBytes},
                                {"read_timeout_ms", s.readTimeoutMs},
                                {"write_timeout_ms", s.writeTimeoutMs},
                                {"max_connections", s.maxConnections},
                                {"group_backlog_ms", s.groupBacklogMs},
                                {"store_busy_ms", s.storeBusyMs}}},
    };
}

}  // namespace

// Reads the query strictly: an unknown key, a repeated key or a bad escape refuses the whole
// request with the reason in `why`. Empty pairs, as in "a&&b" or after a trailing `&`, are passed
// over, and an empty query leaves the defaults. On false, `out` may be half filled, so the caller
// must drop it.
bool QORMsgAdminApi::ParseQuery(std::string_view query, QORMsgStore::MailboxQuery& out,
                                std::string& why) {
    out = {};
    out.limit = kDefaultLimit;
    bool seen[3] = {false, false, false};
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string key, value;
        // Without an `=`, the whole pair is the key and its value is empty: "prefix" means the
        // same as "prefix=". Only the first `=` separates; later ones belong to the value.
        if (!FormDecode(pair.substr(0, eq), key) ||
            !FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                        value)) {
            why = "bad percent escape in the query";
            return false;
        }
        // Keys are compared after decoding, so an escaped spelling of a key counts as the same key
        // in the check for repeats below.
        int index = key == "prefix" ? 0 : key == "after" ? 1 : key == "limit" ? 2 : -1;
        if (index < 0) {
            // (A token key never gets here: the route refuses it, before
            // any credential is checked.)
            why = "unknown query key '" + JsonText(key) + "' (prefix, after, limit)";
            return false;
        }
        if (seen[index]) {
            why = "query key '" + key + "' given twice";
            return false;
        }
        seen[index] = true;
        if (index == 0) out.prefix = std::move(value);
        if (index == 1) out.after = std::move(value);
        if (index == 2) {
            std::size_t limit = 0;
            // At most four characters, so the sum below cannot pass 9999 and cannot overflow.
            // Leading zeros pass: "0050" gives 50. A sign, a blank or an empty value is refused,
            // and after the first bad character no more digits are added.
            bool ok = !value.empty() && value.size() <= 4;
            for (char c : value) {
                ok = ok && c >= '0' && c <= '9';
                if (ok) limit = limit * 10 + std::size_t(c - '0');
            }
            if (!ok || limit < 1 || limit > kMostLimit) {
                why = "limit must be a whole number from 1 to " + std::to_string(kMostLimit);
                return false;
            }
            out.limit = limit;
        }
    }
    return true;
}

// Copies well-formed UTF-8 unchanged and puts U+FFFD for each byte that does not begin a valid
// sequence. Text already passed through it comes out the same, so applying it twice does no harm.
std::string QORMsgAdminApi::JsonText(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte's high bits give the sequence's length; 0 stands for a byte that cannot
        // lead, such as a stray continuation byte.
        std::size_t length = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
        bool valid = length > 0 && i + length <= in.size();
        std::uint32_t code = length == 1   ? c
                             : length == 2 ? c & 0x1f
                             : length == 3 ? c & 0x0f
                                           : c & 0x07;
        // Each continuation byte must start with the bits 10 and adds six bits to the code. For C3
        // A9, the lead leaves 3, and 3 * 64 + 0x29 gives 0xE9.
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(in[i + k]);
            valid = (next >> 6) == 2;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        static const std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 has the shape of a two-byte sequence, but its code 0 is below the least value 0x80
        // for that length, so it is refused. `valid` is tested first because `code` means nothing
        // for a broken sequence.
        if (valid &&
            (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff))
            valid = false;
        if (valid) {
            out.append(in.substr(i, length));
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            // Moves on by one byte only, so that good text right after a broken sequence is kept:
            // E2 82 41 gives two replacement characters and then "A".
            i += 1;
        }
    }
    return out;
}

// Escapes every byte outside the URL's unreserved characters, a slash and a plus sign included, so
// a name stays one path segment and survives FormDecode. "a b/c" becomes "a%20b%2Fc".
std::string QORMsgAdminApi::PathName(std::string_view name) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Must be unsigned: a byte from 0x80 up held in a signed char would be negative, and `c >> 4`
    // would then index outside kHex.
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

void QORMsgAdminApi::Handle(const QORMsgAdminView& server, QORMsgStoreViews& store,
                            const QORMsgRoute& route, Done done) {
    // Copied out here so that the store's callbacks carry the number itself and need no reference
    // to the server's settings.
    const std::uint32_t holdMs = server.Settings().holdMs;
    switch (route.kind) {
        case QORMsgRoute::Kind::AdminServer:
            // A store in another process is asked for its counters first,
            // as for /metrics: its gauges are the cluster's, as of now.
            return store.Refresh([&server, done] { done(Ok(ServerJson(server))); });
        case QORMsgRoute::Kind::AdminMailboxes: {
            QORMsgStore::MailboxQuery query;
            std::string why;
            // Checked before the store is asked, while `done` is still here to call; the next call
            // moves it into the callback.
            if (!ParseQuery(route.query, query, why)) return done(Error(400, why));
            store.ListMailboxes(
                query, [done = std::move(done), query, holdMs](QORMsgStore::MailboxPage page) {
                    // A store that could not answer gives 503, which tells the client this apart
                    // from an empty list, a 200.
                    if (!page.failure.empty()) return done(Error(503, page.failure));
                    json::array list;
                    list.reserve(page.mailboxes.size());
                    for (const auto& m : page.mailboxes) list.push_back(MailboxJson(m, holdMs));
                    json::value next = nullptr;
                    // The emptiness test guards `back()`, which needs at least one element. `next`
                    // stays null unless there is more to fetch.
                    if (page.more && !page.mailboxes.empty())
                        next = json::value(JsonText(page.mailboxes.back().name));
                    json::object answer{
                        {"mailboxes", std::move(list)},
                        {"matching", page.matching},
                        {"prefix", JsonText(query.prefix)},
                        {"limit", query.limit},
                        // Pass as `after` for the next page; null on the last one.
                        {"next", std::move(next)},
                    };
                    // The same name percent-encoded, exact for any bytes: the
                    // query's `after=` value.
                    if (page.more && !page.mailboxes.empty())
                        answer["next_after"] = PathName(page.mailboxes.back().name);
                    done(Ok(answer));
                });
            return;
        }
        case QORMsgRoute::Kind::AdminMailbox:
            // The callback owns its copies of the name and of `done`, and uses nothing from
            // `route`.
            store.DescribeMailbox(
                route.name, kMessagesShown,
                [done = std::move(done), name = route.name,
                 holdMs](QORMsgStore::MailboxDetail detail) {
                    // The failure is tested before `found`, so that a store that could not answer
                    // is not reported as a missing mailbox.
                    if (!detail.failure.empty()) return done(Error(503, detail.failure));
                    if (!detail.found) return done(Error(404, "no mailbox named " + name));
                    json::array messages;
                    for (const auto& m : detail.head) {
                        messages.push_back(json::object{{"id", m.id},
                                                        {"bytes", m.bytes},
                                                        {"age_ms", Ms(m.age)},
                                                        {"answered", m.answered}});
                    }
                    // Who sends here, by proven name (null: none proven).
                    json::array senders;
                    for (const auto& s : detail.senders) {
                        senders.push_back(json::object{
                            {"name", s.name.empty()
                                         ? json::value(nullptr)
                                         : json::value(QORMsgAdminApi::JsonText(s.name))},
                            {"messages", s.messages}});
                    }
                    // `info` describes the whole mailbox, while `messages` lists only the head
                    // entries the store returned; the limit asked for is sent along so that a
                    // reader knows the list may be cut short.
                    json::object answer{{"mailbox", MailboxJson(detail.info, holdMs)},
                                        {"senders", std::move(senders)},
                                        {"senders_other_messages", detail.otherSenders},
                                        {"messages", std::move(messages)},
                                        {"messages_shown_at_most", kMessagesShown}};
                    done(Ok(answer));
                });
            return;
        default:
            // Any other route kind still gets an answer, so `done` is called on this path too.
            return done(Error(404, "no such admin path"));
    }
}
