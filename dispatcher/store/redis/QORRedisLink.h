// QORRedisLink.h - one connection to Redis that keeps itself up.
//
// It connects without blocking (hiredis' asynchronous API on the
// dispatcher's I/O context), SELECTs the database, then tells its owner,
// who sends its own set-up. When the connection fails, closes, or a
// command goes unanswered for longer than the reply time-out, every command
// still out is answered with a null reply, the owner is told, and the link
// connects again after a growing pause. It never blocks and never gives up
// until stopped.
//
// A link is either for commands (answered in order; idle links send PING
// so that a silent Redis is noticed) or, once Subscribe was called, for
// one pub/sub channel.
//
// Threading: everything on the I/O thread, but Stop, which may also be
// called after the I/O thread has ended.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/store/QORMsgStore.h"
#include "dispatcher/store/redis/QORRedisEndpoint.h"

struct redisAsyncContext;
struct redisReply;

class QORRedisLink {
  public:
    using Clock = std::chrono::steady_clock;
    // Gets the reply, or null when the link was lost before it came.
    using ReplyHandler = std::function<void(const redisReply*)>;

    struct Options {
        QORRedisEndpoint endpoint;
        std::string name;  // for log lines: "commands", "wake-ups"
        Clock::duration connectTimeout = std::chrono::seconds(2);
        Clock::duration replyTimeout = std::chrono::seconds(3);
        Clock::duration idlePing = std::chrono::seconds(1);  // command links only
        Clock::duration retryMin = std::chrono::milliseconds(100);
        Clock::duration retryMax = std::chrono::seconds(2);
    };

    // `connected` runs each time the link is (again) connected and its
    // database selected; `lost` each time a connection or an attempt
    // ends, with the reason.
    QORRedisLink(boost::asio::io_context& io, Options options, std::function<void()> connected,
                 std::function<void(const std::string&)> lost);
    ~QORRedisLink();

    // Start makes the first attempt. Stop frees the connection (commands
    // still out get null replies, `lost` is not called) and ends retrying.
    void Start();
    void Stop();
    // Drain ends retrying and closes the connection once the replies still
    // out have come, so that the I/O context runs out of work.
    void Drain();

    bool Connected() const { return connected_ && !stopped_; }
    const std::string& LastError() const { return lastError_; }

    // Command sends one command; false, with `done` never called, when not
    // connected. `done` may send further commands.
    bool Command(const std::vector<std::string_view>& args, ReplyHandler done);

    // Subscribe turns the link into a subscriber of `channel`; `message`
    // gets the confirmation and every message (arrays as Redis sends them).
    bool Subscribe(const std::string& channel, ReplyHandler message);

    // Restart drops the connection and connects anew (for instance after
    // Redis forgot the scripts). Safe inside a reply handler.
    void Restart(const std::string& why);

    // The commands sent and not answered yet, and when the oldest of them
    // was sent (none when none is out): how far Redis is behind.
    std::size_t InFlight() const { return sentTimes_.size(); }
    std::optional<Clock::time_point> OldestSent() const {
        if (sentTimes_.empty()) return std::nullopt;
        return sentTimes_.front();
    }

    // Round trips measured (send to reply), folded into `counters`.
    void AddRoundTrips(QORMsgStore::Counters& counters) const;
    std::uint64_t Reconnects() const { return reconnects_; }

  private:
    struct Pending {
        QORRedisLink* link;
        ReplyHandler done;
        Clock::time_point sent;
    };
    static void OnReply(redisAsyncContext* ac, void* reply, void* privdata);
    static void OnMessage(redisAsyncContext* ac, void* reply, void* privdata);
    static void OnConnect(const redisAsyncContext* ac, int status);
    static void OnDisconnect(const redisAsyncContext* ac, int status);

    void Connect();
    void Lost(const std::string& why);
    void Abort(const std::string& why);
    void ScheduleRetry();
    void ArmWatchdog();
    void OnWatchdog();
    void Record(Clock::duration rtt);

    boost::asio::io_context& io_;
    const Options options_;
    std::function<void()> connected_cb_;
    std::function<void(const std::string&)> lost_cb_;
    redisAsyncContext* ac_ = nullptr;  // owned by hiredis; null between connections
    bool connected_ = false;           // connected and the database selected
    bool stopped_ = false;
    // Handlers posted to the I/O context check it first: a link may be
    // destroyed (a cluster node let go) before they run.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool freeing_ = false;  // our own redisAsyncFree runs: its callbacks are ours
    std::deque<Clock::time_point> sentTimes_;  // of commands out, oldest first
    Clock::time_point lastReply_;
    std::string channel_;  // subscribed channel; empty for a command link
    ReplyHandler message_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer watchdog_;  // connect time-out, reply time-out, idle PING
    Clock::time_point connectStarted_;
    Clock::duration backoff_;
    std::uint64_t reconnects_ = 0;
    bool everConnected_ = false;
    std::string lastError_;

    std::uint64_t roundTrips_ = 0;
    double roundTripSeconds_ = 0;
    std::uint64_t buckets_[QORMsgStore::kRoundTripBuckets] = {};
};
