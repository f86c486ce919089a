/*
 * Keeps one hiredis connection alive by cycling through connect, SELECT, use, loss and a timed
 * retry. Connect creates the context and sends SELECT, whose reply marks the link usable and runs
 * the owner's connected callback. Losses of an established context, whether reported by hiredis or
 * forced by the watchdog through Abort, meet in Lost, which resets the state and schedules the
 * next Connect. The flag stopped_ ends the cycle, while freeing_ silences the hiredis callbacks
 * that our own redisAsyncFree triggers. The times in sentTimes_ run parallel to the commands
 * hiredis holds, so its front is the oldest unanswered one.
 */
#include "dispatcher/store/redis/QORRedisLink.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>

#include "dispatcher/store/redis/QORRedisAsioAdapter.h"

namespace {

// How often the watchdog looks at the link.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);

QORRedisLink* LinkOf(const redisAsyncContext* ac) { return static_cast<QORRedisLink*>(ac->data); }

}  // namespace

QORRedisLink::QORRedisLink(boost::asio::io_context& io, Options options,
                           std::function<void()> connected,
                           std::function<void(const std::string&)> lost)
    : io_(io),
      options_(std::move(options)),
      connected_cb_(std::move(connected)),
      lost_cb_(std::move(lost)),
      retry_(io),
      watchdog_(io),
      backoff_(options_.retryMin) {}

QORRedisLink::~QORRedisLink() { Stop(); }

void QORRedisLink::Start() {
    stopped_ = false;
    Connect();
    // Armed once per Start, not per connection: the timer re-arms itself and goes on through
    // losses and retries.
    ArmWatchdog();
}

void QORRedisLink::Drain() {
    // Set first, so that when the disconnect callback reaches Lost, it neither calls lost_cb_ nor
    // plans a retry.
    stopped_ = true;
    retry_.cancel();
    watchdog_.cancel();
    // hiredis closes once every reply still out has come; new commands are refused.
    if (ac_) redisAsyncDisconnect(ac_);
}

void QORRedisLink::Stop() {
    stopped_ = true;
    retry_.cancel();
    watchdog_.cancel();
    if (ac_) {
        redisAsyncContext* ac = ac_;
        // Cleared before the free, because redisAsyncFree runs the waiting handlers with null
        // replies and a handler that calls Command must be refused rather than reach a dying
        // context.
        ac_ = nullptr;
        connected_ = false;
        freeing_ = true;
        redisAsyncFree(ac);
        freeing_ = false;
    }
}

void QORRedisLink::Connect() {
    // A non-null ac_ means an attempt or a connection exists already; this keeps the link to one
    // context at a time.
    if (stopped_ || ac_) return;
    const QORRedisEndpoint& e = options_.endpoint;
    // A host name is resolved here; an IP literal (the usual case) needs no lookup.
    redisAsyncContext* ac = e.unixSocket ? redisAsyncConnectUnix(e.path.c_str())
                                         : redisAsyncConnect(e.host.c_str(), e.port);
    if (!ac) {
        lastError_ = "out of memory";
        return ScheduleRetry();
    }
    if (ac->err) {
        lastError_ = std::string("cannot connect to ") + e.Text() + ": " + ac->errstr;
        // No callbacks are attached and ac_ is not set yet, so the context is freed directly and
        // the owner told here instead of through Lost.
        redisAsyncFree(ac);
        lost_cb_(lastError_);
        return ScheduleRetry();
    }
    ac->data = this;
    QORRedisAsioAdapter::Attach(ac, io_);
    redisAsyncSetConnectCallback(ac, &OnConnect);
    redisAsyncSetDisconnectCallback(ac, &OnDisconnect);
    ac_ = ac;
    connectStarted_ = Clock::now();
    // hiredis learns that the connection is made when it first writes, so
    // the database is selected (or the link pinged) right away.
    const std::string db = std::to_string(e.db);
    std::vector<std::string_view> first = {"SELECT", db};
    // Only a successful SELECT resets the pause. When the server refuses the database, Restart
    // leads back through Lost with backoff_ still growing, so a wrong setting does not cause a
    // tight reconnect loop.
    auto ready = [this](const redisReply* r) {
        if (!r) return;  // lost: Lost() was or will be called
        if (r->type == REDIS_REPLY_ERROR) {
            return Restart("SELECT " + std::to_string(options_.endpoint.db) +
                           " failed: " + std::string(r->str, r->len));
        }
        connected_ = true;
        everConnected_ = true;
        backoff_ = options_.retryMin;
        connected_cb_();
    };
    // Sent before the link counts as connected: Command would refuse it.
    auto* p = new Pending{this, std::move(ready), Clock::now()};
    const char* argv[2] = {first[0].data(), first[1].data()};
    const size_t lens[2] = {first[0].size(), first[1].size()};
    if (redisAsyncCommandArgv(ac, &OnReply, p, 2, argv, lens) != REDIS_OK) {
        // hiredis did not take the command, so OnReply will never run for p and cannot free it.
        delete p;
        Abort("cannot send to " + e.Text());
        return;
    }
    sentTimes_.push_back(p->sent);
}

void QORRedisLink::OnConnect(const redisAsyncContext* ac, int status) {
    QORRedisLink* link = LinkOf(ac);
    // Success changes nothing yet: the link counts as connected only when the SELECT reply
    // arrives.
    if (status == REDIS_OK || link->freeing_) return;
    // hiredis frees the context once this returns; the pending SELECT
    // gets its null reply then.
    const std::string why = std::string("cannot connect to ") + link->options_.endpoint.Text() +
                            ": " + (ac->errstr ? ac->errstr : "error");
    link->ac_ = nullptr;
    link->Lost(why);
}

void QORRedisLink::OnDisconnect(const redisAsyncContext* ac, int status) {
    QORRedisLink* link = LinkOf(ac);
    if (link->freeing_) return;
    link->ac_ = nullptr;
    link->Lost(status == REDIS_OK ? "connection to Redis closed"
                                  : std::string("connection to Redis lost: ") +
                                        (ac->errstr ? ac->errstr : "error"));
}

void QORRedisLink::Lost(const std::string& why) {
    connected_ = false;
    sentTimes_.clear();
    lastError_ = why;
    if (!stopped_) {
        lost_cb_(why);
        ScheduleRetry();
    }
}

void QORRedisLink::Abort(const std::string& why) {
    if (!ac_) return;
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    connected_ = false;
    freeing_ = true;
    redisAsyncFree(ac);  // every command still out gets its null reply here
    freeing_ = false;
    // Comes after the free, so the owner sees the null replies of its commands before it hears of
    // the loss.
    Lost(why);
}

void QORRedisLink::Restart(const std::string& why) {
    // Never free a context from inside one of its own callbacks.
    boost::asio::post(io_, [this, why, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired()) Abort(why);
    });
}

void QORRedisLink::ScheduleRetry() {
    if (stopped_) return;
    // The current pause is used before it is doubled. With the default options the pauses are 100,
    // 200, 400, 800 and 1600 ms, then 2 s each time.
    retry_.expires_after(backoff_);
    backoff_ = std::min<Clock::duration>(backoff_ * 2, options_.retryMax);
    retry_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) return;
        // Counts retries once the link has been up, whether or not they succeed; attempts before
        // the first successful SELECT are left out.
        if (everConnected_) reconnects_++;
        Connect();
    });
}

void QORRedisLink::ArmWatchdog() {
    watchdog_.expires_after(kWatchdogPeriod);
    watchdog_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) return;
        OnWatchdog();
        ArmWatchdog();
    });
}

void QORRedisLink::OnWatchdog() {
    if (!ac_) return;
    const auto now = Clock::now();
    if (!connected_ && now - connectStarted_ > options_.connectTimeout) {
        return Abort("no connection to " + options_.endpoint.Text() + " within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        options_.connectTimeout)
                                        .count()) +
                     " ms");
    }
    // Looking at the front is enough, since replies come in order and the front is the oldest. The
    // check runs every 100 ms, so a time-out is noticed up to about that much late.
    if (!sentTimes_.empty() && now - sentTimes_.front() > options_.replyTimeout) {
        return Abort("Redis did not answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        options_.replyTimeout)
                                        .count()) +
                     " ms");
    }
    // The PING enters sentTimes_ like any command, so the reply time-out above covers it. With the
    // defaults a silent Redis is dropped roughly 4 s after its last reply: 1 s idle, then 3 s
    // waiting.
    if (connected_ && channel_.empty() && sentTimes_.empty() &&
        now - lastReply_ > options_.idlePing) {
        // A Redis that stopped answering is noticed on an idle link too.
        Command({"PING"}, [](const redisReply*) {});
    }
}

bool QORRedisLink::Command(const std::vector<std::string_view>& args, ReplyHandler done) {
    if (!ac_ || !connected_ || !channel_.empty()) return false;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* p = new Pending{this, std::move(done), Clock::now()};
    // hiredis copies the arguments into its output buffer during this call, so the views in args
    // need not outlive it.
    if (redisAsyncCommandArgv(ac_, &OnReply, p, static_cast<int>(argv.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
        delete p;
        return false;
    }
    sentTimes_.push_back(p->sent);
    return true;
}

void QORRedisLink::OnReply(redisAsyncContext*, void* reply, void* privdata) {
    // Takes ownership back, so the Pending is freed on a null reply too.
    std::unique_ptr<Pending> p(static_cast<Pending*>(privdata));
    QORRedisLink* link = p->link;
    if (reply) {
        const auto now = Clock::now();
        link->lastReply_ = now;
        // Popped before the handler runs, so InFlight no longer counts this command there. Null
        // replies leave the queue alone; Lost clears it as a whole.
        if (!link->sentTimes_.empty()) link->sentTimes_.pop_front();
        link->Record(now - p->sent);
    }
    p->done(static_cast<const redisReply*>(reply));
}

bool QORRedisLink::Subscribe(const std::string& channel, ReplyHandler message) {
    if (!ac_ || !connected_ || !channel_.empty()) return false;
    // Set before sending, as a non-empty channel_ is what makes Command refuse and stops the idle
    // PING. SUBSCRIBE is not entered in sentTimes_, so a quiet channel never runs into the reply
    // time-out.
    channel_ = channel;
    message_ = std::move(message);
    const char* argv[2] = {"SUBSCRIBE", channel_.c_str()};
    const size_t lens[2] = {9, channel_.size()};
    if (redisAsyncCommandArgv(ac_, &OnMessage, this, 2, argv, lens) != REDIS_OK) {
        channel_.clear();
        return false;
    }
    return true;
}

void QORRedisLink::OnMessage(redisAsyncContext*, void* reply, void* privdata) {
    // The link itself is the private data, not a Pending, because this callback runs for many
    // messages and must not free anything after the first.
    auto* link = static_cast<QORRedisLink*>(privdata);
    if (!reply) {
        // The connection ends: the next one subscribes again.
        link->channel_.clear();
        return;
    }
    link->lastReply_ = Clock::now();
    link->message_(static_cast<const redisReply*>(reply));
}

void QORRedisLink::Record(Clock::duration rtt) {
    const double s = std::chrono::duration<double>(rtt).count();
    roundTrips_++;
    roundTripSeconds_ += s;
    // Buckets are cumulative: a round trip is counted in each one whose bound is at least its
    // time, and one above the last bound shows only in roundTrips_.
    for (std::size_t i = 0; i < QORMsgStore::kRoundTripBuckets; ++i) {
        if (s <= QORMsgStore::kRoundTripBounds[i]) buckets_[i]++;
    }
}

void QORRedisLink::AddRoundTrips(QORMsgStore::Counters& c) const {
    // Adds rather than assigns, so several links can be summed into the same counters.
    c.storeRoundTrips += roundTrips_;
    c.storeRoundTripSeconds += roundTripSeconds_;
    for (std::size_t i = 0; i < QORMsgStore::kRoundTripBuckets; ++i)
        c.storeRoundTripBuckets[i] += buckets_[i];
}
