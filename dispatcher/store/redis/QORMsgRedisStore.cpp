#include "dispatcher/store/redis/QORMsgRedisStore.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

#include "dispatcher/store/redis/QORMsgRedisScript.h"
#include "dispatcher/store/redis/QORRedisLink.h"
#include "dispatcher/store/redis/QORRedisReply.h"

namespace {

// Gives a name such as host-4242-1700000000000000: host, process id and start time in
// microseconds, so that a restarted process differs from the last one even if it gets the same
// process id. A failed or empty host name still leaves at least the letter n, and the zeroed
// buffer, filled to one byte less than its size, stays terminated.
std::string MakeNodeId() {
    char host[64] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') host[0] = 'n';
    for (char* c = host; *c; ++c) {
        if (*c == ' ') *c = '_';  // a space separates the node from the connection
    }
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::string(host) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t).count());
}

constexpr auto Text = QORRedisReply::Text;
constexpr auto Number = QORRedisReply::Number;

}  // namespace

QORMsgRedisStore::QORMsgRedisStore(boost::asio::io_context& io, Options options)
    : io_(io),
      options_(std::move(options)),
      node_(MakeNodeId()),
      stale_(std::to_string(options_.staleAfter.count())),
      maxBoxes_(std::to_string(options_.limits.maxMailboxes)),
      maxMessages_(std::to_string(options_.limits.maxMessages)),
      maxBytes_(std::to_string(options_.limits.maxBytes)),
      maxQueued_(std::to_string(options_.limits.maxQueuedBytes)),
      dedupWindow_(std::to_string(options_.limits.dedupWindowMs)),
      maxBacklog_(std::to_string(options_.limits.backlogMaxMessages)),
      backlogMs_(std::to_string(options_.groupBacklog.count())),
      why_("not connected yet to Redis at " + options_.endpoint.Text()),
      admission_(options_.busyAfter) {
    counters_.storeUp = false;
}

QORMsgRedisStore::~QORMsgRedisStore() = default;

void QORMsgRedisStore::Open() {
    // Two links are needed because a Redis connection that has subscribed cannot run ordinary
    // commands in the usual protocol. Their callbacks capture this, so the links must not outlive
    // the store.
    QORRedisLink::Options o;
    o.endpoint = options_.endpoint;
    o.replyTimeout = options_.replyTimeout;
    o.name = "commands";
    commands_ = std::make_unique<QORRedisLink>(
        io_, o, [this] { OnCommandsConnected(); },
        [this](const std::string& why) { OnLinkLost("commands", why); });
    o.name = "wake-ups";
    wakeups_ = std::make_unique<QORRedisLink>(
        io_, o, [this] { OnWakeupsConnected(); },
        [this](const std::string& why) { OnLinkLost("wake-ups", why); });
    commands_->Start();
    wakeups_->Start();
}

void QORMsgRedisStore::Close() {
    if (closed_) return;
    closed_ = true;
    // The links' counts outlive them; their timers must go while the I/O
    // context still exists.
    counters_ = GetCounters();
    waiters_.clear();
    if (commands_) commands_->Stop();
    if (wakeups_) wakeups_->Stop();
    commands_.reset();
    wakeups_.reset();
    scriptLoaded_ = subscribed_ = epochChecked_ = up_ = false;
}

void QORMsgRedisStore::OnCommandsConnected() {
    // REPLACE: the same library, loaded by another node or before a restart.
    commands_->Command({"FUNCTION", "LOAD", "REPLACE", kQORMsgRedisLibrary}, [this](Reply r) {
        if (closed_ || !r) return;
        if (r->type != REDIS_REPLY_STRING) {
            why_ = "Redis refused the store's function library (Redis 7 or later needed): " +
                   std::string(r->str ? r->str : "");
            if (options_.log) options_.log("qor-msgdispatcher: " + why_);
            return commands_->Restart(why_);
        }
        scriptLoaded_ = true;
        CheckEpoch();
    });
}

void QORMsgRedisStore::CheckEpoch() {
    if (checkingEpoch_) return;
    checkingEpoch_ = true;
    const bool sent = Run(
        {"epoch", options_.prefix, epoch_, backlogMs_},
        [this](Reply r) {
            checkingEpoch_ = false;
            // No answer: the link is lost, and its next connect looks again.
            if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return;
            const std::string_view kind = Text(r->element[0]);
            const std::string was = epoch_;
            epoch_ = std::string(Text(r->element[1]));
            if (kind == "lost") {
                dataLost_++;
                const std::string line =
                    "qor-msgdispatcher: error: mailbox store: Redis at " +
                    options_.endpoint.Text() + " lost its data (epoch " +
                    (was.empty() ? "?" : was) + " now " + epoch_ +
                    "): the mailboxes, messages and members it held are gone; group sends are kept "
                    "for " +
                    backlogMs_ + " ms for peers polling again";
                if (options_.logError) {
                    options_.logError(line);
                } else if (options_.log) {
                    options_.log(line);
                }
            }
            epochChecked_ = true;
            if (Ready()) SetUp(true);
        },
        true);
    if (!sent) checkingEpoch_ = false;
}

void QORMsgRedisStore::OnDataLostWhileUp() {
    if (!epochChecked_) return;  // looked at already
    epochChecked_ = false;
    auto held = std::move(waiters_);
    waiters_.clear();
    for (auto& [conn, w] : held) w.done(Take{Refusal::Unavailable, nullptr});
    CheckEpoch();
}

void QORMsgRedisStore::OnWakeupsConnected() {
    // The one handler gets both the confirmation of the subscription and the later messages. The
    // node's id in the channel's name means that wake-ups reach only the process holding the poll.
    wakeups_->Subscribe(options_.prefix + "node:" + node_, [this](Reply r) { OnWakeup(r); });
}

void QORMsgRedisStore::OnLinkLost(const std::string& link, const std::string& why) {
    if (closed_) return;
    if (link == "commands") {
        scriptLoaded_ = false;
        epochChecked_ = false;
        checkingEpoch_ = false;  // its reply comes null
    } else {
        subscribed_ = false;
    }
    why_ = why + " (" + link + " link)";
    SetUp(false);
}

void QORMsgRedisStore::SetUp(bool up) {
    // Logged on each change, and the first failure to connect.
    if (announced_ && up == up_) return;
    announced_ = true;
    up_ = up;
    if (up) {
        if (options_.log)
            options_.log("qor-msgdispatcher: mailbox store: Redis at " + options_.endpoint.Text() +
                         " reachable (node " + node_ + ")");
        return;
    }
    if (options_.log)
        options_.log("qor-msgdispatcher: mailbox store: " + why_ +
                     "; sends and polls get 503 until Redis is back");
    // No wake-up can reach the polls held now: they are told at once, and
    // their peers poll again after backing off.
    auto held = std::move(waiters_);
    waiters_.clear();
    for (auto& [conn, w] : held) w.done(Take{Refusal::Unavailable, nullptr});
}

bool QORMsgRedisStore::Run(std::vector<std::string_view> args, std::function<void(Reply)> done,
                           bool beforeEpoch) {
    // Nothing before the epoch is known: a group send then could count on
    // a membership Redis lost.
    if (closed_ || !commands_ || !scriptLoaded_ || !(epochChecked_ || beforeEpoch)) return false;
    args.insert(args.begin(), {"FCALL", kQORMsgRedisFunction, "0"});
    return commands_->Command(args, [this, done = std::move(done)](Reply r) {
        if (closed_) return;
        if (r && r->type == REDIS_REPLY_ERROR) {
            const std::string error(r->str, r->len);
            if (options_.log) options_.log("qor-msgdispatcher: Redis answered: " + error);
            // Redis lost the library (restarted empty under us, or flushed): load it again.
            if (error.find("Function not found") != std::string::npos)
                commands_->Restart("Redis forgot the store's function library");
            return done(nullptr);
        }
        done(r);
    });
}

// For operations whose outcome nobody waits for: a failure to send and an error reply are both
// passed over.
void QORMsgRedisStore::Fire(const std::string& op, const std::string& name, std::uint64_t conn) {
    const std::string c = std::to_string(conn);
    Run({op, options_.prefix, name, node_, c}, [](Reply) {});
}

void QORMsgRedisStore::TakeForPoll(const std::string& name, std::uint64_t conn, std::uint64_t ack,
                                   TakeHandler done) {
    if (!Ready()) {
        done(Take{Refusal::Unavailable, nullptr});
        return;
    }
    Waiter& w = waiters_[conn];
    w = Waiter{};
    w.name = name;
    w.done = std::move(done);
    w.token = nextToken_++;
    w.ackUpTo = ack;
    SendTake(conn, false);
}

void QORMsgRedisStore::SendTake(std::uint64_t conn, bool retake) {
    Waiter& w = waiters_.at(conn);
    w.inFlight = true;
    w.wakeAgain = false;
    const std::string c = std::to_string(conn);
    const std::uint64_t token = w.token;
    // A retake acknowledges nothing more: its poll's acknowledgement went
    // with its first take.
    const std::string ackUpTo = retake ? "0" : std::to_string(w.ackUpTo);
    const bool sent = Run({"take", options_.prefix, w.name, node_, c, maxBoxes_, retake ? "1" : "0",
                           ackUpTo, stale_, dedupWindow_},
                          [this, conn, token](Reply r) { OnTakeReply(conn, token, r); });
    if (!sent) {
        TakeHandler d = std::move(w.done);
        waiters_.erase(conn);
        d(Take{Refusal::Unavailable, nullptr});
    }
}

void QORMsgRedisStore::OnTakeReply(std::uint64_t conn, std::uint64_t token, Reply r) {
    std::string_view kind;
    if (r && r->type == REDIS_REPLY_ARRAY && r->elements > 0) kind = Text(r->element[0]);
    // The poll ended meanwhile (hold over, connection closed): a message the
    // take answered stays at the head, as every answer does until a poll
    // acknowledges it; nothing to give back.
    auto it = waiters_.find(conn);
    if (it == waiters_.end() || it->second.token != token) return;
    Waiter& w = it->second;
    w.inFlight = false;
    auto finish = [&](Take take) {
        TakeHandler d = std::move(w.done);
        waiters_.erase(it);
        return d(std::move(take));
    };
    if (!r) {
        finish(Take{Refusal::Unavailable, nullptr});
    } else if (kind == "msg" && r->elements == 3) {
        const redisReply* b = r->element[2];
        auto body = std::make_shared<const std::string>(b->str ? b->str : "", b->len);
        finish(Take{Refusal::None, std::move(body), Number(r->element[1]), false});
    } else if (kind == "full") {
        finish(Take{Refusal::TooManyMailboxes, nullptr});
    } else if (kind == "wait" && w.wakeAgain && !w.replaced) {
        SendTake(conn, true);
    } else if (kind == "wait" && !w.replaced) {
        // Held: a wake-up on the node's channel takes it on.
    } else {
        finish(Take{Refusal::None, nullptr, 0, true});  // a newer poll took its place
    }
}

void QORMsgRedisStore::OnWakeup(Reply r) {
    if (closed_ || !r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    const std::string_view kind = Text(r->element[0]);
    if (kind == "subscribe") {
        subscribed_ = true;
        if (Ready()) SetUp(true);
        return;
    }
    if (kind != "message") return;
    // "w CONN NAME", "r CONN NAME" or "m CONN ID NAMELEN NAME BODY"; the
    // name may hold spaces, the body any bytes.
    std::string_view m = Text(r->element[2]);
    if (m.size() < 4 || m[1] != ' ') return;
    const char what = m[0];
    m.remove_prefix(2);
    auto word = [&m]() -> std::optional<std::uint64_t> {
        const auto space = m.find(' ');
        if (space == 0 || space == std::string_view::npos) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : m.substr(0, space)) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + std::uint64_t(c - '0');
        }
        m.remove_prefix(space + 1);
        return v;
    };
    const auto conn = word();
    if (!conn) return;
    std::uint64_t id = 0;
    std::string_view name = m, body;
    if (what == 'm') {
        const auto i = word();
        const auto length = word();
        if (!i || !length || *length >= m.size() || m[*length] != ' ') return;
        id = *i;
        name = m.substr(0, *length);
        body = m.substr(*length + 1);
    }
    auto it = waiters_.find(*conn);
    if (it == waiters_.end() || it->second.name != name) return;  // that poll is over
    Waiter& w = it->second;
    if (what == 'm') {
        // The message itself: one that came too late for its poll simply
        // stays at the head. An id this poll acknowledges already is an
        // earlier poll's.
        if (id <= w.ackUpTo) return;
        TakeHandler d = std::move(w.done);
        waiters_.erase(it);
        d(Take{Refusal::None, std::make_shared<const std::string>(body), id, false});
        return;
    }
    if (what == 'w') {
        if (w.inFlight) {
            w.wakeAgain = true;
        } else {
            SendTake(*conn, true);
        }
    } else if (what == 'r') {
        if (w.inFlight) {
            w.replaced = true;
        } else {
            TakeHandler d = std::move(w.done);
            waiters_.erase(it);
            d(Take{Refusal::None, nullptr, 0, true});
        }
    }
}

void QORMsgRedisStore::AcknowledgeOnly(const std::string& name, std::uint64_t ack,
                                       PutHandler done) {
    const std::string upTo = std::to_string(ack);
    // The lambda copies done instead of moving it, because Run may send nothing and done is then
    // called below. A null or unexpected reply counts as Unavailable.
    const bool sent = Run({"ackonly", options_.prefix, name, upTo}, [done](Reply r) {
        done(Text(r) == "ok" ? Refusal::None : Refusal::Unavailable);
    });
    if (!sent) done(Refusal::Unavailable);
}

// The handler is dropped without a call. False means that no poll of this connection waits on that
// mailbox, for instance because it was answered already.
bool QORMsgRedisStore::CancelTake(const std::string& name, std::uint64_t conn) {
    auto it = waiters_.find(conn);
    if (it == waiters_.end() || it->second.name != name) return false;
    // A take still out learns of this by its token.
    waiters_.erase(it);
    Fire("cancel", name, conn);
    return true;
}

void QORMsgRedisStore::PutToPeer(const std::string& name, Body body, const std::string& sendId,
                                 const std::string& sender, PutHandler done) {
    auto answer = [done](Reply r) {
        const std::string_view t = Text(r);
        done(t == "ok"          ? Refusal::None
             : t == "full"      ? Refusal::MailboxFull
             : t == "boxes"     ? Refusal::TooManyMailboxes
             : t == "storefull" ? Refusal::StoreFull
                                : Refusal::Unavailable);
    };
    if (commands_ && !admission_.Admit(commands_->OldestSent())) return done(Refusal::Busy);
    if (!Run({"put", options_.prefix, name, *body, maxBoxes_, maxMessages_, maxBytes_, maxQueued_,
              stale_, sendId, dedupWindow_, sender, mostSenders_},
             answer))
        done(Refusal::Unavailable);
}

void QORMsgRedisStore::PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                                  PutHandler done) {
    auto answer = [this, done](Reply r) {
        const std::string_view t = Text(r);
        // Redis lost its data since this node looked: the send is refused
        // (503, Retry-After) until the backlog is in place.
        if (t == "lost") OnDataLostWhileUp();
        done(t == "ok"            ? Refusal::None
             : t == "full"        ? Refusal::MailboxFull
             : t == "storefull"   ? Refusal::StoreFull
             : t == "backlogfull" ? Refusal::BacklogFull
                                  : Refusal::Unavailable);
    };
    if (commands_ && !admission_.Admit(commands_->OldestSent())) return done(Refusal::Busy);
    if (!Run({"group", options_.prefix, *body, maxMessages_, maxBytes_, maxQueued_, sendId,
              dedupWindow_, sender, mostSenders_, epoch_, maxBacklog_},
             answer))
        done(Refusal::Unavailable);
}

void QORMsgRedisStore::SweepLingering(Clock::duration linger, SweepHandler done) {
    const std::string ms =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(linger).count());
    // Every node sweeps; the script makes each drop happen, and be told, once.
    Run({"sweep", options_.prefix, ms, stale_}, [done](Reply r) {
        // The reply is a flat list of name and count pairs: a, 3, b, 1 becomes two entries. The i
        // + 1 test keeps an odd last element from being read as a pair, and a null reply gives an
        // empty list.
        std::vector<Dropped> dropped;
        if (r && r->type == REDIS_REPLY_ARRAY) {
            for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
                const std::string_view name = Text(r->element[i]);
                dropped.push_back(Dropped{std::string(name), Number(r->element[i + 1])});
            }
        }
        // The script drops at most a bounded number of mailboxes per call,
        // and their messages live in Redis: nothing is left for this node.
        if (done) done(std::move(dropped), false);
    });
}

void QORMsgRedisStore::EndAllTakes() {
    auto held = std::move(waiters_);
    waiters_.clear();
    for (auto& [conn, w] : held) {
        Fire("cancel", w.name, conn);
        w.done(Take{});
    }
    // The dispatcher stops: what was sent goes out, then the links close,
    // so that the I/O thread can end by itself.
    if (commands_) commands_->Drain();
    if (wakeups_) wakeups_->Drain();
}
