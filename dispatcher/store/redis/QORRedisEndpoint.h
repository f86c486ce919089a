// QORRedisEndpoint.h - where a Redis server listens, from the store
// setting: redis://HOST:PORT[/DB] or unix:///PATH[?db=DB]; and the seed
// nodes of a Redis Cluster: redis-cluster://HOST:PORT[,HOST:PORT...].
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QORRedisEndpoint {
    bool unixSocket = false;
    std::string host;  // an IP literal or a name (resolved at each connect)
    std::uint16_t port = 6379;
    std::string path;  // the Unix socket
    unsigned db = 0;   // SELECTed after connecting

    // Parse reads a setting; nullopt with a reason in *why when malformed.
    static std::optional<QORRedisEndpoint> Parse(const std::string& text, std::string* why);

    // Bounds on a cluster's seed list: a few seeds find the whole cluster.
    static constexpr std::size_t kMaxClusterSeeds = 16;
    static constexpr std::size_t kMaxClusterSettingLength = 1024;

    // ParseClusterSeeds reads redis-cluster://HOST[:PORT][,HOST[:PORT]...]
    // (PORT 6379 when left out, IPv6 hosts in brackets): the nodes asked for
    // the slot map. A cluster has database 0 only and no Unix sockets.
    // nullopt with a reason in *why when malformed, empty, too long or with
    // a seed named twice.
    static std::optional<std::vector<QORRedisEndpoint>> ParseClusterSeeds(const std::string& text,
                                                                          std::string* why);

    // Text gives the endpoint back as a setting would name it.
    std::string Text() const;
};
