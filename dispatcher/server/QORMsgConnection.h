// QORMsgConnection.h - a connection, as the listener and the stop sequence
// see it, whatever its stream type.
#pragma once

#include <cstdint>
#include <string>

class QORMsgConnection {
  public:
    virtual ~QORMsgConnection() = default;
    // The dispatcher is stopping: end the connection as soon as it is idle.
    // Any thread: the work runs on the connection's own thread.
    virtual void OnStop() = 0;
    // Close the connection now, whatever it is doing. Any thread: the work
    // runs on the connection's own thread.
    virtual void ForceClose() = 0;
    // ClaimIdle: if the connection waits for its next request with nothing
    // of it read and holds no poll, or has not finished its TLS handshake,
    // it gives way: it stops counting as open at once, closes on its own
    // thread, and true is answered. Any thread; never blocks.
    virtual bool ClaimIdle() = 0;
    // The peer's "address:port", for the log; "" when it was not known.
    virtual const std::string& Client() const = 0;
    // Its id in the registry; never 0.
    virtual std::uint64_t Id() const = 0;
};
