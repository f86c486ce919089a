// QORMsgRedisStore.h - the mailboxes in Redis, shared by every dispatcher
// node that names the same Redis and key prefix.
//
// A node keeps no mailbox state of its own: queues, membership, message
// ids, waiting polls and linger times all live in Redis, and each
// operation is one Lua script (QORMsgRedisStore.lua) that Redis runs
// atomically. So any number of nodes behind a plain round-robin balancer
// serve the same peers. What a node does keep is what cannot leave it:
// the handlers of the polls held on its own connections.
//
// Two connections per node, whatever the number of polls: one for the
// scripts, answered in order, and one subscribed to the node's channel,
// on which the scripts tell it that a message arrived for one of its
// waiting polls ("w"), or hand it the message itself when small ("m"), or
// say that a newer poll, on any node, replaced one ("r"). A poll woken by
// "w" runs the take script again.
//
// Round trips: a send is one script; a poll is one script that first
// removes what its acknowledgement covers. The store knows acknowledgements
// by id only: the connection rule is the node's own (QORMsgConnectionLease,
// which folds a connection's acknowledgement into its next poll).
//
// Roles: the mailboxes and the views (QORMsgRedisStoreViews.cpp); no
// persistence, since the mailboxes and the membership live in Redis and
// outlive every node.
//
// When Redis cannot be reached, every operation completes with
// Refusal::Unavailable, held polls are answered so too, and the links
// reconnect by themselves.
//
// A Redis that comes back without its data (restarted without it, a
// replica promoted without it) has lost the membership: an epoch key,
// written once, tells. Each connect looks at it before the node serves
// again; a group send that finds it changed is refused and makes the node
// look. When it is gone, the node logs an error, counts it
// (Counters::storeDataLost), and the group backlog starts in Redis for
// Options::groupBacklog, as after a memory store's start without members.
//
// Threading: the thread of the first I/O context only (its operations
// come through the store strand, hiredis' replies straight from the
// context): every handler runs there, after the call returned, but for an
// answer Unavailable while Redis cannot be reached, which comes before.
// Close and Kind are the exceptions (see QORMsgMailboxes, QORMsgStoreViews).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatcher/store/QORMsgMailboxes.h"
#include "dispatcher/store/QORMsgStoreViews.h"
#include "dispatcher/store/QORMsgStoreAdmission.h"
#include "dispatcher/store/redis/QORRedisEndpoint.h"

class QORRedisLink;
struct redisReply;

class QORMsgRedisStore final : public QORMsgMailboxes, public QORMsgStoreViews {
  public:
    struct Options {
        QORRedisEndpoint endpoint;
        std::string prefix = "qor:";  // of every key and channel
        Limits limits;
        // A waiting poll older than this counts as left over by a node that
        // died: it keeps no mailbox from lingering out, nor from giving way.
        std::chrono::milliseconds staleAfter{60000};
        std::chrono::milliseconds replyTimeout{3000};  // Redis silent this long: lost
        std::function<void(const std::string&)> log;
        std::function<void(const std::string&)> logError;  // Redis lost its data
        // After Redis lost its data, the group sends of this long are kept,
        // each this long, for names that poll for the first time; 0: none.
        std::chrono::milliseconds groupBacklog{60000};
        // Sends are refused (Refusal::Busy) while the oldest command out
        // has waited longer than this; 0: never (QORMsgStoreAdmission).
        std::chrono::milliseconds busyAfter{200};
    };

    QORMsgRedisStore(boost::asio::io_context& io, Options options);
    ~QORMsgRedisStore() override;

    // The mailboxes.
    void Open() override;
    void Close() override;
    void TakeForPoll(const std::string& name, std::uint64_t conn, std::uint64_t ack,
                     TakeHandler done) override;
    void AcknowledgeOnly(const std::string& name, std::uint64_t ack, PutHandler done) override;
    bool CancelTake(const std::string& name, std::uint64_t conn) override;
    void PutToPeer(const std::string& name, Body body, const std::string& sendId,
                   const std::string& sender, PutHandler done) override;
    void PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                    PutHandler done) override;
    void SweepLingering(Clock::duration linger, SweepHandler done) override;
    void EndAllTakes() override;

    // The views (QORMsgRedisStoreViews.cpp).
    std::string Kind() const override { return "redis at " + options_.endpoint.Text(); }
    std::string Unavailable() const override;
    Counters GetCounters() const override;
    void Refresh(std::function<void()> done) override;
    // One script each, read-only, over every node's mailboxes: names in
    // byte order from a sorted set of them, ages by Redis' clock. At most
    // kMostShown names or messages per call, the script's own bound too.
    static constexpr std::size_t kMostShown = 1000;
    void ListMailboxes(const MailboxQuery& query, ListHandler done) override;
    void DescribeMailbox(const std::string& name, std::size_t messages,
                         DescribeHandler done) override;

    // The node's id in Redis (owner of its waiting polls).
    const std::string& NodeId() const { return node_; }

  private:
    // A poll held on one of this node's connections.
    struct Waiter {
        std::string name;
        TakeHandler done;
        std::uint64_t ackUpTo = 0;  // the id it acknowledges
        std::uint64_t token = 0;    // tells this poll's replies from an earlier one's
        bool inFlight = false;      // a take script is out for it
        bool wakeAgain = false;     // woken while in flight: take again on "wait"
        bool replaced = false;      // a newer poll took its place while in flight
    };
    using Reply = const redisReply*;

    void OnCommandsConnected();
    void OnWakeupsConnected();
    void OnLinkLost(const std::string& link, const std::string& why);
    void SetUp(bool up);
    bool Ready() const { return scriptLoaded_ && subscribed_ && epochChecked_; }
    // CheckEpoch looks at the epoch key (see the script's epoch) and serves
    // again once it has.
    void CheckEpoch();
    // The epoch changed under a connected node: the polls it holds wait in
    // a Redis that forgot them; they are told, and the epoch looked at.
    void OnDataLostWhileUp();

    // Run sends one operation of the script; false when Redis is not
    // ready (then `done` is not called).
    // `beforeEpoch`: also before the epoch was looked at (the epoch script).
    bool Run(std::vector<std::string_view> args, std::function<void(Reply)> done,
             bool beforeEpoch = false);
    void SendTake(std::uint64_t conn, bool retake);
    void OnTakeReply(std::uint64_t conn, std::uint64_t token, Reply r);
    void OnWakeup(Reply r);
    // Fire sends `op` for the poll of `conn` for `name`, no answer awaited.
    void Fire(const std::string& op, const std::string& name, std::uint64_t conn);

    boost::asio::io_context& io_;
    const Options options_;
    const std::string node_;  // unique per process: "host-pid-time"
    std::string stale_;       // staleAfter in ms, as the script takes it
    std::string maxBoxes_, maxMessages_, maxBytes_, maxQueued_;
    std::string dedupWindow_;  // Limits::dedupWindowMs, for the scripts' puts
    const std::string mostSenders_ = std::to_string(kMaxSendersCounted);
    std::string maxBacklog_;  // Limits::backlogMaxMessages
    std::string backlogMs_;   // Options::groupBacklog

    std::unique_ptr<QORRedisLink> commands_;  // the scripts
    std::unique_ptr<QORRedisLink> wakeups_;   // subscribed to the node's channel
    bool scriptLoaded_ = false;
    bool subscribed_ = false;
    bool epochChecked_ = false;   // since the commands link last connected
    bool checkingEpoch_ = false;  // an epoch script is out
    std::string epoch_;           // the epoch this node knows; "" before its first
    std::uint64_t dataLost_ = 0;  // times it found the epoch gone or changed
    bool up_ = false;             // both links ready: what the log and the metrics say
    bool announced_ = false;      // the state was logged once
    bool closed_ = false;         // Close ran: no handler is called any more
    std::string why_;             // why not ready

    std::unordered_map<std::uint64_t, Waiter> waiters_;  // by connection
    std::uint64_t nextToken_ = 1;

    Counters counters_;               // as of the last Refresh
    QORMsgStoreAdmission admission_;  // of the sends, by how far the commands link is behind
};
