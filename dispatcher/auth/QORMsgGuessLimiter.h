// QORMsgGuessLimiter.h - slows down an address that collects refusals.
//
// Each address may be refused `burst` times at full speed; its allowance
// grows back by `refillPerSecond`. An address that has used it up has each
// further refusal held back for `delay` before it goes out. Only refusals
// are counted and slowed: a peer with a good credential on the same address
// is never held up.
//
// The table holds at most `maxAddresses` entries; when full, the address
// seen least recently gives way. IPv6 addresses count per /64, the block a
// single host usually has.
//
// Threading: not thread-safe; the server context calls it under a lock of
// its own.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

class QORMsgGuessLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxAddresses = 4096;
        double burst = 10;
        double refillPerSecond = 1;
        std::chrono::milliseconds delay{1000};
    };

    QORMsgGuessLimiter() : QORMsgGuessLimiter(Limits{}) {}
    explicit QORMsgGuessLimiter(Limits limits);

    // Key is the table key of an address: the address itself, or its /64.
    static std::string Key(const boost::asio::ip::address& address);

    // OnRefused counts a refusal for `key` at `now` and returns how long its
    // answer is held back: zero within the allowance.
    std::chrono::milliseconds OnRefused(const std::string& key, Clock::time_point now);

    std::size_t Size() const { return entries_.size(); }

  private:
    struct Entry {
        double allowance;
        Clock::time_point updated;
        std::list<std::string>::iterator recent;  // its place in recent_
    };

    const Limits limits_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> recent_;  // keys, most recently refused first
};
