// QORTestRedisCluster.h - a private Redis Cluster for one test: primaries
// and replicas of Debian's redis-server on loopback ports (each node's
// client port and cluster bus port taken from QORTestPort), their files in
// a temporary folder, joined by `redis-cli --cluster create`. Never a
// system instance; everything is killed and removed in the destructor.
//
// Every wait is bounded in time; every tool run too (redis-cli is killed
// past its time-out).
//
// Threading: one thread (the test's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QORTestRedisCluster {
  public:
    struct Options {
        int primaries = 3;
        int replicasPerPrimary = 1;
        // How soon a silent primary counts as failed and its replica takes over.
        int nodeTimeoutMs = 1000;
        bool appendOnly = false;  // AOF with appendfsync always
        // Off: the shards that still have a primary keep serving while a
        // failed one is replaced, as a store shared by nodes wants.
        bool requireFullCoverage = false;
    };

    explicit QORTestRedisCluster(Options options);
    QORTestRedisCluster() : QORTestRedisCluster(Options{}) {}
    ~QORTestRedisCluster();

    // Start runs every node, creates the cluster and waits until Healthy().
    // False, with the reason in *why, on failure (a taken port is retried
    // with fresh ones, a few times).
    bool Start(std::string* why);

    // The store setting naming every node as a seed.
    std::string Seeds() const;
    std::size_t Nodes() const { return nodes_.size(); }
    int Port(std::size_t node) const { return nodes_[node].port; }
    bool Running(std::size_t node) const { return nodes_[node].pid > 0; }
    const std::string& Dir() const { return dir_; }

    // Cli runs `redis-cli -p PORT ARGS...` against a node; its output, or
    // nullopt when it failed or took longer than `timeout`.
    std::optional<std::string> Cli(
        std::size_t node, const std::vector<std::string>& args,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Tool runs any program with its arguments (redis-cli --cluster ...).
    static std::optional<std::string> Tool(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout, int* exitCode);

    // NodeId is the node's cluster id (CLUSTER MYID); empty on failure.
    std::string NodeId(std::size_t node) const;
    // PrimaryOf says which node serves `slot`, as the running nodes see it
    // (all of them must agree); nullopt when they do not.
    std::optional<std::size_t> PrimaryOf(unsigned slot) const;
    // Primaries lists the nodes that serve slots.
    std::vector<std::size_t> Primaries() const;

    // Healthy waits until every running node says cluster_state:ok and every
    // running replica's link to its primary is up.
    bool Healthy(std::chrono::milliseconds timeout, std::string* why) const;

    // Kill SIGKILLs a node and reaps it.
    void Kill(std::size_t node);
    // WaitPromotion waits until a node other than `old` serves `slot` and
    // the running nodes are Healthy; the new primary, or nullopt.
    std::optional<std::size_t> WaitPromotion(unsigned slot, std::size_t old,
                                             std::chrono::milliseconds timeout) const;

    // Moving one slot by hand, in the cluster's own steps: BeginMove marks
    // it importing on `to` and migrating on `from` (keys not yet moved are
    // still served by `from`, the others answered ASK); MigrateKeys moves up
    // to `count` of its keys (the number moved, or -1); FinishMove gives the
    // slot to `to` on every primary (then others are answered MOVED).
    bool BeginMove(unsigned slot, std::size_t from, std::size_t to) const;
    int MigrateKeys(unsigned slot, std::size_t from, std::size_t to, int count) const;
    bool FinishMove(unsigned slot, std::size_t to) const;
    // Reshard moves `count` slots from `from` to `to` with redis-cli
    // --cluster reshard (keys and all); true when it said so.
    bool Reshard(std::size_t from, std::size_t to, int count, std::string* why) const;

    QORTestRedisCluster(const QORTestRedisCluster&) = delete;
    QORTestRedisCluster& operator=(const QORTestRedisCluster&) = delete;

  private:
    struct NodeProcess {
        int port = 0;
        int busPort = 0;
        pid_t pid = -1;
    };
    bool StartOnce(std::string* why);
    bool StartNode(std::size_t i);
    void KillAll();

    Options options_;
    std::string dir_;
    std::vector<NodeProcess> nodes_;
};
