// QORMsgHeartbeat.h - proof that every I/O thread still turns its loop.
//
// A timer on each I/O context beats every kPeriod; Alive answers whether
// every one has beaten lately. A thread stuck in a handler (a blocking call,
// a loop that does not end) stops beating, and the service manager's
// watchdog, fed only while all beat, restarts the process.
//
// Threading: Start before the contexts run, from the controlling thread;
// Stop from any thread (each timer is cancelled on its own context); Alive
// from any thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

class QORMsgHeartbeat {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPeriod = std::chrono::milliseconds(500);

    // The contexts are the caller's and outlive this object's timers (Stop,
    // then the contexts end).
    explicit QORMsgHeartbeat(const std::vector<std::unique_ptr<boost::asio::io_context>>& ios);

    // Start beats once now on each context and every kPeriod after.
    void Start();
    // Stop lets each context run out: its timer is cancelled there.
    void Stop();
    // Alive answers whether every context has beaten within `within`
    // (which should be a few kPeriods); false before Start and after Stop.
    bool Alive(Clock::duration within) const;

  private:
    struct Beat {
        explicit Beat(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;  // its context's thread only
        std::atomic<Clock::rep> last{0};  // time of the last beat, any thread
    };
    void Arm(Beat& beat);

    std::vector<std::unique_ptr<Beat>> beats_;
    std::atomic<bool> running_{false};
};
