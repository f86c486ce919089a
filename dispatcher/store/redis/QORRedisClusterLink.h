// QORRedisClusterLink.h - commands to a Redis Cluster, each sent to the
// primary that serves its key's slot.
//
// It keeps one QORRedisLink per node it talks to, reads the slot map
// (CLUSTER SHARDS) from a seed or any node it is connected to, and follows
// the cluster's redirects: MOVED (the slot has a new owner: the map is
// corrected at once, read again in full, and the command sent to the new
// owner) and ASK (the slot is being moved and this key is already on the
// target: ASKING, then the command, on the named node; the map stays). A
// command follows at most kMaxRedirects redirects; past that the last
// redirect is its answer. The map is read again when a primary's link goes
// down or comes up, and, while some slot has no connected owner, every
// `refreshRetry` until it has (a failover shows up that way).
//
// hiredis 0.14 (Debian's) has no cluster support; QORRedisClusterSlots
// holds what this link knows of the cluster.
//
// Threading: everything on the I/O thread (one thread runs the context).
// Every handler is called on it, once: with the reply, or with null when
// the command may not have run (no node serves the slot yet, its node's
// link was lost before the reply, or the link is stopped).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/store/redis/QORRedisClusterSlots.h"
#include "dispatcher/store/redis/QORRedisEndpoint.h"
#include "dispatcher/store/redis/QORRedisLink.h"

class QORRedisClusterLink {
  public:
    using Clock = QORRedisLink::Clock;
    using ReplyHandler = QORRedisLink::ReplyHandler;

    // Redirects one command may follow: a slot moves once at a time, so two
    // (ASK, then MOVED once the move ends) are the most a healthy cluster
    // gives; more means the nodes disagree, and the caller hears of it.
    static constexpr unsigned kMaxRedirects = 5;
    // Commands that may wait for one node's link to connect; beyond, they
    // are answered null at once.
    static constexpr std::size_t kMaxWaiting = 4096;
    // Nodes the link keeps a connection to at most (Redis advises clusters
    // of up to 1000 nodes); a redirect to one more is answered null.
    static constexpr std::size_t kMaxNodes = 1024;
    // The shortest time between two reads of the map, so that a burst of
    // MOVED answers costs one CLUSTER SHARDS.
    static constexpr auto kRefreshMinGap = std::chrono::milliseconds(50);

    struct Options {
        std::vector<QORRedisEndpoint> seeds;  // from QORRedisEndpoint::ParseClusterSeeds
        // Time-outs and retry pauses of every node's link (its endpoint and
        // name are set per node).
        QORRedisLink::Options link;
        // How often the map is read again while a slot has no connected owner.
        Clock::duration refreshRetry = std::chrono::milliseconds(200);
    };

    struct Counters {
        std::uint64_t moved = 0;      // MOVED answers followed
        std::uint64_t asked = 0;      // ASK answers followed
        std::uint64_t refreshes = 0;  // maps read (CLUSTER SHARDS answered and understood)
        std::uint64_t refreshFailures = 0;
        std::uint64_t unanswered = 0;  // commands answered null
    };

    QORRedisClusterLink(boost::asio::io_context& io, Options options);
    ~QORRedisClusterLink();

    // Start connects to the seeds; the map is read from the first to answer.
    // Stop ends every link: commands still out or waiting get null, now.
    // Stop frees the nodes' connections, so it is not called from inside a
    // reply handler (post it instead).
    void Start();
    void Stop();

    // Command sends `args` to the primary serving `key`'s slot (for EVALSHA
    // or FCALL, the key is the first of its keys; all of them must share
    // the slot). The arguments are copied: a redirect sends them again.
    void Command(std::string_view key, const std::vector<std::string_view>& args,
                 ReplyHandler done);
    void CommandToSlot(unsigned slot, const std::vector<std::string_view>& args, ReplyHandler done);

    // Ready: every slot has an owner and every owner's link is connected.
    bool Ready() const;
    const QORRedisClusterSlots& Slots() const { return slots_; }
    const Counters& Count() const { return counters_; }
    const std::string& LastError() const { return lastError_; }

    QORRedisClusterLink(const QORRedisClusterLink&) = delete;
    QORRedisClusterLink& operator=(const QORRedisClusterLink&) = delete;

  private:
    struct Request {
        unsigned slot = 0;
        std::vector<std::string> args;
        ReplyHandler done;
        unsigned redirects = 0;
    };
    using RequestPtr = std::shared_ptr<Request>;
    struct Waiting {
        RequestPtr request;
        bool asking;
    };
    struct NodeLink {
        QORRedisClusterSlots::Node node;
        std::unique_ptr<QORRedisLink> link;
        std::deque<Waiting> waiting;  // sent once the link connects
        bool seed = false;
    };

    // NodeFor gives the node's link, made and started if new; null past kMaxNodes.
    NodeLink* NodeFor(const QORRedisClusterSlots::Node& node, bool seed);
    void Route(RequestPtr r);
    void SendTo(const QORRedisClusterSlots::Node& node, RequestPtr r, bool asking);
    void Send(NodeLink& n, RequestPtr r, bool asking);
    void OnReply(const RequestPtr& r, const redisReply* reply);
    void Unanswered(RequestPtr r);  // null to the handler, posted
    void OnConnected(NodeLink& n);
    void OnLost(NodeLink& n, const std::string& why);
    bool IsPrimary(const QORRedisClusterSlots::Node& node) const;

    void RequestRefresh();
    void Refresh();
    void OnShards(const redisReply* reply);
    void ArmRefresh(Clock::duration after);
    void Prune();

    boost::asio::io_context& io_;
    const Options options_;
    std::map<std::string, std::unique_ptr<NodeLink>> nodes_;  // by host:port
    QORRedisClusterSlots slots_;                              // empty until the first read
    bool haveMap_ = false;
    bool refreshing_ = false;    // a CLUSTER SHARDS is out
    bool refreshAgain_ = false;  // asked for while one was out
    bool refreshArmed_ = false;  // refreshTimer_ waits
    Clock::time_point lastRefresh_{};
    std::size_t askNext_ = 0;  // which connected node is asked next for the map
    boost::asio::steady_timer refreshTimer_;
    bool stopped_ = true;
    Counters counters_;
    std::string lastError_;
    // Gone with the object: a posted Prune that finds it expired does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
