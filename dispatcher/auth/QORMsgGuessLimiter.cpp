/*
 * Keeps a token bucket per address key and charges it for refusals. OnRefused finds or makes the
 * entry, moves its key to the front of recent_, refills the allowance for the time passed, then
 * takes one or works out the wait. Each entry holds an iterator into recent_, so the map and the
 * list must gain and lose a key together.
 */
#include "dispatcher/auth/QORMsgGuessLimiter.h"

#include <algorithm>
#include <cmath>

QORMsgGuessLimiter::QORMsgGuessLimiter(Limits limits) : limits_(limits) {}

std::string QORMsgGuessLimiter::Key(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        // An IPv4 client seen through an IPv6 socket shares its key with plain IPv4.
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        }
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

std::chrono::seconds QORMsgGuessLimiter::OnRefused(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= limits_.maxAddresses && !recent_.empty()) {
            entries_.erase(recent_.back());
            recent_.pop_back();
        }
        recent_.push_front(key);
        it = entries_.emplace(key, Entry{limits_.burst, now, recent_.begin()}).first;
    } else {
        // Splicing moves the node without invalidating the iterator stored in the entry.
        recent_.splice(recent_.begin(), recent_, it->second.recent);
    }
    Entry& e = it->second;
    // Can be negative if `now` is older than the last update; the max below then refills nothing.
    const double seconds = std::chrono::duration<double>(now - e.updated).count();
    e.allowance =
        std::min(limits_.burst, e.allowance + std::max(0.0, seconds) * limits_.refillPerSecond);
    e.updated = now;
    if (e.allowance >= 1) {
        e.allowance -= 1;
        return std::chrono::seconds(0);
    }
    // A refusal beyond the allowance takes nothing from it: an address is
    // back to its own answers as soon as its allowance has grown back,
    // however fast it guessed meanwhile.
    const double wait = limits_.refillPerSecond > 0
                            ? std::ceil((1 - e.allowance) / limits_.refillPerSecond)
                            : double(kMaxRetryAfter.count());
    // With an allowance of 0.25 and a refill of 0.5 a second, 0.75 / 0.5 = 1.5 rounds up to 2
    // seconds.
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::clamp(wait, 1.0, double(kMaxRetryAfter.count()))));
}
