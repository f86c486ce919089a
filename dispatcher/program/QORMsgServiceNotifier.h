// QORMsgServiceNotifier.h - tells the service manager how the dispatcher
// is doing, as a systemd unit of Type=notify expects: READY=1 once it
// listens and its store answers, WATCHDOG=1 while its I/O threads turn,
// STOPPING=1 when it begins to stop.
//
// The notifications are datagrams to the Unix socket named by
// $NOTIFY_SOCKET (a path, or an abstract address written with a leading
// '@'). Built with libsystemd (Debian libsystemd-dev) they go through
// sd_notify; without it, through SendTo, the same protocol in a few lines.
// Outside a notify unit NOTIFY_SOCKET is unset and nothing is sent.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class QORMsgServiceNotifier {
  public:
    // Looks an environment variable up; null when it is not set.
    using GetEnv = std::function<const char*(const char*)>;

    // FromEnvironment reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID
    // (a watchdog meant for another process is not this one's).
    static QORMsgServiceNotifier FromEnvironment(const GetEnv& getEnv);

    // Enabled: a service manager listens.
    bool Enabled() const { return !socket_.empty(); }
    // Watchdog: how often the manager wants WATCHDOG=1 at the latest; zero
    // when it does not.
    std::chrono::microseconds Watchdog() const { return watchdog_; }

    // Send sends `state` ("READY=1", "STATUS=...", several joined by '\n').
    // True when sent or when nobody listens; false with a reason.
    bool Send(const std::string& state, std::string* error = nullptr) const;

    // SendTo sends `state` to the notify socket `address` (a path, or '@'
    // and an abstract name), without libsystemd.
    static bool SendTo(const std::string& address, const std::string& state, std::string* error);

  private:
    std::string socket_;
    std::chrono::microseconds watchdog_{0};
};
