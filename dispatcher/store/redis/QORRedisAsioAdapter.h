// QORRedisAsioAdapter.h - drives a hiredis asynchronous context from an
// Asio I/O context.
//
// hiredis asks, through five hooks, to be told when its socket can be read
// or written (addRead/delRead/addWrite/delWrite) and says when the context
// goes (cleanup). The adapter waits for readiness on the socket with a
// posix::stream_descriptor and hands each readiness to hiredis, which then
// reads or writes without blocking; since Asio's waits are edge-triggered,
// it also reads until the socket is empty and writes without waiting first. The socket stays
// hiredis' own: the descriptor lets go of it instead of closing it.
//
// Threading: the I/O context must run on one thread, the one that calls
// every hiredis function on the context.
#pragma once

#include <boost/asio/io_context.hpp>

struct redisAsyncContext;

class QORRedisAsioAdapter {
  public:
    // Attach hooks `ac` to `io`. Returns false (and attaches nothing) when
    // the context has hooks already. The adapter lives until hiredis frees
    // the context; waits still out then complete as no-ops.
    static bool Attach(redisAsyncContext* ac, boost::asio::io_context& io);
};
