// QORMsgGuessLimiter.h - bounds what an address that collects refusals
// costs: its answers, its log lines, and the connections it holds.
//
// Each address may be refused `burst` times with the refusal's own answer
// (401 or 403 and the reason); its allowance grows back by
// `refillPerSecond`. Beyond it, OnRefused answers how long until the
// address has an allowance again, and the refusal goes out at once as 429
// with that Retry-After, and closes: nothing is held back, so a guessing
// address holds no connection slot and no timer. Only refusals are
// counted: a request with a good credential from the same address is
// served as usual (a token cannot be guessed; the limit is there for the
// cost of guessing, and must not let one client behind a shared address
// lock the others out).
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

#include "dispatcher/common/QORMsgGuessLimits.h"

class QORMsgGuessLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    using Limits = QORMsgGuessLimits;
    // The longest Retry-After told (a refill rate of 0 never refills).
    static constexpr std::chrono::seconds kMaxRetryAfter{3600};

    QORMsgGuessLimiter() : QORMsgGuessLimiter(Limits{}) {}
    explicit QORMsgGuessLimiter(Limits limits);

    // Key is the table key of an address: the address itself, or its /64.
    static std::string Key(const boost::asio::ip::address& address);

    // OnRefused counts a refusal for `key` at `now`: zero within the
    // allowance, else the whole seconds until the address has one again
    // (at least 1, at most kMaxRetryAfter).
    std::chrono::seconds OnRefused(const std::string& key, Clock::time_point now);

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
