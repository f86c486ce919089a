// QORMsgConnection.h - a connection, as the listener and the stop sequence
// see it, whatever its stream type.
#pragma once

#include <string>

class QORMsgConnection {
  public:
    virtual ~QORMsgConnection() = default;
    // The dispatcher is stopping: end the connection as soon as it is idle.
    // Runs on the I/O thread.
    virtual void OnStop() = 0;
    // Close the connection now, whatever it is doing. Runs on the I/O thread.
    virtual void ForceClose() = 0;
    // Whether it waits for its next request with nothing of it read and
    // holds no poll: it may be closed to make room. Runs on the I/O thread.
    virtual bool IsIdle() const = 0;
    // The peer's "address:port", for the log; "" when it was not known.
    virtual const std::string& Client() const = 0;
};
