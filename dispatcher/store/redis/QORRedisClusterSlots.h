// QORRedisClusterSlots.h - which Redis Cluster node serves a key: the
// key's hash slot, the slot map read from CLUSTER SHARDS, and the MOVED and
// ASK redirects that correct it.
//
// Debian's hiredis (0.14) knows nothing of Redis Cluster, so this part is
// ours, kept to what a client needs: CRC16 (XMODEM) of the key, or of its
// hash tag, modulo 16384; one primary (and its replicas) per slot.
//
// A value type without I/O; not thread-safe, like any value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

class QORRedisClusterSlots {
  public:
    static constexpr unsigned kSlots = 16384;
    // Bounds on what a CLUSTER SHARDS reply may hold, so that a wrong or
    // hostile answer cannot make the map grow without end.
    static constexpr std::size_t kMaxShards = 1024;
    static constexpr std::size_t kMaxNodesPerShard = 64;
    static constexpr std::size_t kMaxHostLength = 255;

    struct Node {
        std::string host;
        std::uint16_t port = 0;
        std::string Text() const;  // host:port, [v6]:port
        bool operator==(const Node&) const = default;
    };
    struct Shard {
        Node primary;
        std::vector<Node> replicas;  // the ones the cluster does not call failed
    };
    struct Redirect {
        enum class Kind { Moved, Ask };
        Kind kind = Kind::Moved;
        unsigned slot = 0;
        Node node;
    };

    // An empty map: no slot has an owner.
    QORRedisClusterSlots() { owner_.fill(kNone); }

    // Crc16 is CRC-16/XMODEM (polynomial 0x1021, initial 0), the hash of
    // the cluster's key slots.
    static std::uint16_t Crc16(std::string_view data);
    // SlotOf gives the key's slot: of its hash tag, the text between the
    // first '{' and the first '}' after it when that text is not empty;
    // of the whole key otherwise.
    static unsigned SlotOf(std::string_view key);

    // FromShards reads a CLUSTER SHARDS reply (RESP2: per shard a map as a
    // flat array with "slots", a flat list of start/end pairs, and "nodes",
    // each node a flat array of fields). A shard without a primary leaves
    // its slots without owner. nullopt, with the reason in *why, when the
    // reply does not have that shape or breaks a bound above.
    static std::optional<QORRedisClusterSlots> FromShards(const redisReply* reply,
                                                          std::string* why);

    // ParseRedirect reads an error reply's text: "MOVED 3999 127.0.0.1:6381"
    // or "ASK 3999 127.0.0.1:6381". nullopt for any other error. An empty
    // host (a node that does not know its address) is refused too.
    static std::optional<Redirect> ParseRedirect(std::string_view error);

    // Owner gives the slot's primary, or null when no shard serves it.
    const Node* Owner(unsigned slot) const;
    // Move records that `node` now serves `slot` (after MOVED), as a shard
    // of its own when the map does not know it as a primary yet.
    void Move(unsigned slot, const Node& node);

    const std::vector<Shard>& Shards() const { return shards_; }
    // Covered counts the slots that have an owner.
    unsigned Covered() const;

  private:
    static constexpr std::uint16_t kNone = 0xFFFF;
    std::vector<Shard> shards_;
    std::array<std::uint16_t, kSlots> owner_{};  // index into shards_, kNone when unserved
};
