// QORMsgRedisStoreViews.cpp - the Redis store's views: its reachability,
// its counters and the admin API's pages, each one read-only script (or
// none), apart from the mailbox operations in QORMsgRedisStore.cpp.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "dispatcher/store/redis/QORMsgRedisStore.h"
#include "dispatcher/store/redis/QORRedisLink.h"
#include "dispatcher/store/redis/QORRedisReply.h"

namespace {

constexpr auto Text = QORRedisReply::Text;
constexpr auto Number = QORRedisReply::Number;
constexpr auto Signed = QORRedisReply::Signed;

// One mailbox as the script's box_info gives it; false when the reply is
// not one.
bool ReadInfo(const redisReply* r, QORMsgStore::MailboxInfo& info) {
    // The reply must have exactly nine elements, and this is checked before anything is written,
    // so on false `info` is untouched and the caller can skip the entry or report a failure.
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 9) return false;
    // A negative number from the script stands for "no such age" and becomes nullopt, while 0 is a
    // real age: -1 gives no value, 1500 gives 1.5 seconds.
    const auto age = [](const redisReply* e) -> std::optional<QORMsgStore::Clock::duration> {
        const std::int64_t ms = Signed(e);
        if (ms < 0) return std::nullopt;
        return std::chrono::milliseconds(ms);
    };
    info.name = std::string(Text(r->element[0]));
    info.member = Signed(r->element[1]) != 0;
    info.queuedMessages = Number(r->element[2]);
    info.queuedBytes = Number(r->element[3]);
    info.oldestAge = age(r->element[4]);
    info.lastPollAge = age(r->element[5]);
    info.pollHeld = Signed(r->element[6]) != 0;
    info.delivered = Number(r->element[7]);
    info.redelivered = Number(r->element[8]);
    return true;
}

// The first string above every one that starts with `prefix`, as a
// ZRANGEBYLEX bound: "+" when there is none (the prefix is empty or all
// 0xff bytes).
std::string LexEnd(const std::string& prefix) {
    // Examples: "ab" gives "(ac"; "a" followed by 0xff loses that byte, which can't be raised, and
    // gives "(b". The "(" makes the bound exclusive, so a mailbox named "ac" itself stays out of
    // the range. The casts keep the comparison and the increment on byte values where char is
    // signed.
    std::string end = prefix;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (end.empty()) return "+";
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return "(" + end;
}

const char* kNoAnswer = "mailbox store unavailable: Redis gave no answer to the admin view";

}  // namespace

// An empty result means available. The first case arises when a group send finds the epoch
// changed: OnDataLostWhileUp clears epochChecked_ but leaves up_ set, because the links still
// stand.
std::string QORMsgRedisStore::Unavailable() const {
    if (up_ && !epochChecked_)
        return "mailbox store unavailable: Redis lost its data; the group is being rebuilt";
    if (up_) return {};
    return "mailbox store unavailable: " + why_;
}

// A failed or misshapen reply leaves the previous counters in place and still calls `done`, so the
// caller then reads older figures. When Run refuses, `done` is called before Refresh returns.
void QORMsgRedisStore::Refresh(std::function<void()> done) {
    const bool sent = Run({"stats", options_.prefix}, [this, done](Reply r) {
        if (r && r->type == REDIS_REPLY_ARRAY && r->elements >= 2) {
            Counters& c = counters_;
            c.mailboxes = Number(r->element[0]);
            c.members = Number(r->element[1]);
            // Name and value pairs follow the two leading totals. Names not listed here are
            // ignored, and a counter the reply omits keeps its earlier value. The bound i + 1
            // drops a name without a value: with 7 elements, the pairs at 2 and 4 are read and
            // element 6 is not.
            for (std::size_t i = 2; i + 1 < r->elements; i += 2) {
                const std::string_view f = Text(r->element[i]);
                const std::uint64_t v = Number(r->element[i + 1]);
                if (f == "queuedMessages") c.queuedMessages = v;
                if (f == "queuedBytes") c.queuedBytes = v;
                if (f == "messagesQueued") c.messagesQueued = v;
                if (f == "messagesDelivered") c.messagesDelivered = v;
                if (f == "messagesRedelivered") c.messagesRedelivered = v;
                if (f == "messagesDropped") c.messagesDropped = v;
                if (f == "mailboxesDropped") c.mailboxesDropped = v;
                if (f == "pollsReplaced") c.pollsReplaced = v;
                if (f == "mailboxesEvicted") c.mailboxesEvicted = v;
                if (f == "groupBacklog") c.groupBacklog = v;
            }
        }
        done();
    });
    if (!sent) done();
}

QORMsgStore::Counters QORMsgRedisStore::GetCounters() const {
    if (closed_) return counters_;
    Counters c = counters_;
    // Counted afresh from the waiters. A poll whose take script is still out is left out, since
    // Redis has not yet answered whether it has to wait.
    c.heldPolls = 0;
    for (const auto& [conn, w] : waiters_) {
        if (!w.inFlight) c.heldPolls++;
    }
    c.storeUp = up_;
    c.storeDataLost = dataLost_;
    c.storeReconnects = 0;
    c.storeRoundTrips = 0;
    c.storeRoundTripSeconds = 0;
    c.storeRoundTripBuckets = {};
    c.storeBusy = admission_.Refused();
    c.storeInFlight = commands_ ? commands_->InFlight() : 0;
    // Only the commands link is looked at, the same measure PutToPeer and PutToGroup give to
    // admission_. With no link or nothing out, the age is reported as 0.
    const auto oldest = commands_ ? commands_->OldestSent() : std::nullopt;
    c.storeOldestInFlightSeconds =
        oldest ? std::chrono::duration<double>(Clock::now() - *oldest).count() : 0;
    // Both links add to the totals zeroed above. Either pointer is null before Open.
    for (const auto* link : {commands_.get(), wakeups_.get()}) {
        if (!link) continue;
        c.storeReconnects += link->Reconnects();
        link->AddRoundTrips(c);
    }
    return c;
}

void QORMsgRedisStore::ListMailboxes(const MailboxQuery& query, ListHandler done) {
    // Byte order, as std::string compares: the page starts after `after`
    // only when that lies inside or past the prefix's names.
    const std::string countFrom = query.prefix.empty() ? "-" : "[" + query.prefix;
    // With prefix "ab", an `after` of "abc" starts at "(abc", just past that name, while "aa"
    // sorts before the prefix and starts at "[ab". countFrom is sent separately, so the script
    // knows where the prefix begins on later pages too.
    const std::string from = query.after > query.prefix ? "(" + query.after : countFrom;
    const std::string to = LexEnd(query.prefix);
    const std::string limit = std::to_string(std::min(query.limit, kMostShown));
    // `done` is copied into the callback, not moved, because the refusal path below still needs
    // it.
    const bool sent =
        Run({"list", options_.prefix, from, to, countFrom, limit, stale_}, [done](Reply r) {
            MailboxPage page;
            // Run turns a Redis error into a null reply, so this one test covers errors, a lost
            // link and a wrong shape.
            if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 2) {
                page.failure = kNoAnswer;
                return done(std::move(page));
            }
            page.matching = Number(r->element[0]);
            page.more = Signed(r->element[1]) != 0;
            for (std::size_t i = 2; i < r->elements; ++i) {
                MailboxInfo info;
                // A malformed entry is skipped and the rest of the page kept, so the page can hold
                // fewer mailboxes than the reply had entries.
                if (ReadInfo(r->element[i], info)) page.mailboxes.push_back(std::move(info));
            }
            done(std::move(page));
        });
    if (!sent) {
        MailboxPage page;
        // Unavailable() can be empty while up_ is set, so the fixed text is used then and the
        // failure is never blank.
        page.failure = up_ ? kNoAnswer : Unavailable();
        done(std::move(page));
    }
}

void QORMsgRedisStore::DescribeMailbox(const std::string& name, std::size_t messages,
                                       DescribeHandler done) {
    const std::string shown = std::to_string(std::min(messages, kMostShown));
    const bool sent = Run({"describe", options_.prefix, name, shown, stale_}, [done](Reply r) {
        MailboxDetail detail;
        if (!r || r->type != REDIS_REPLY_ARRAY) {
            detail.failure = kNoAnswer;
            return done(std::move(detail));
        }
        // `found` stays false and `failure` is left unset, which tells a missing mailbox from a
        // view that failed.
        if (r->elements == 0) return done(std::move(detail));  // no such mailbox
        detail.found = ReadInfo(r->element[0], detail.info);
        if (!detail.found) detail.failure = kNoAnswer;
        // {other, name, count, ...}, names in byte order.
        if (r->elements > 1 && r->element[1]->type == REDIS_REPLY_ARRAY &&
            r->element[1]->elements > 0) {
            // For example {3, "a", 5, "b", 2} gives otherSenders 3, then "a" with 5 and "b" with
            // 2.
            const redisReply* s = r->element[1];
            detail.otherSenders = Number(s->element[0]);
            for (std::size_t i = 1; i + 1 < s->elements; i += 2)
                detail.senders.push_back(
                    SenderCount{std::string(Text(s->element[i])), Number(s->element[i + 1])});
        }
        // Messages start at index 2 whatever the sender list at index 1 holds. One that isn't an
        // array of four is passed over.
        for (std::size_t i = 2; i < r->elements; ++i) {
            const redisReply* m = r->element[i];
            if (!m || m->type != REDIS_REPLY_ARRAY || m->elements != 4) continue;
            detail.head.push_back(MessageInfo{Number(m->element[0]), Number(m->element[1]),
                                              std::chrono::milliseconds(Signed(m->element[2])),
                                              Signed(m->element[3]) != 0});
        }
        done(std::move(detail));
    });
    if (!sent) {
        MailboxDetail detail;
        detail.failure = up_ ? kNoAnswer : Unavailable();
        done(std::move(detail));
    }
}
