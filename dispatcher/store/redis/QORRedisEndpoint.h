// QORRedisEndpoint.h - where a Redis server listens, from the store
// setting: redis://HOST:PORT[/DB] or unix:///PATH[?db=DB].
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct QORRedisEndpoint {
    bool unixSocket = false;
    std::string host;  // an IP literal or a name (resolved at each connect)
    std::uint16_t port = 6379;
    std::string path;  // the Unix socket
    unsigned db = 0;   // SELECTed after connecting

    // Parse reads a setting; nullopt with a reason in *why when malformed.
    static std::optional<QORRedisEndpoint> Parse(const std::string& text, std::string* why);

    // Text gives the endpoint back as a setting would name it.
    std::string Text() const;
};
