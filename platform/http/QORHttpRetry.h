// QORHttpRetry.h - when a POST that carries an idempotency key is sent
// again (QORHttpClient::PostRetried), and how long to wait before it.
//
// Sent again: a try that may not have reached the server's store, or that
// the server refused for a moment only:
//   - the connection broke, or the try timed out (the server may have
//     taken it or not: only the key makes the repeat harmless);
//   - 502 or 504: a gateway on the way got no answer from the server;
//   - 503 with a Retry-After field: the server says the refusal passes
//     (another 503, such as a full mailbox, is an answer, not retried:
//     waiting the whole budget for it would hold the sender up);
//   - a connection refused or a name that did not resolve, but only after
//     an earlier try that may have reached the server (a try refused after
//     its request went out on a kept connection that died counts): its
//     outcome is unknown, so
//     "failed" would be no better than a guess. Before any such try, the
//     caller is told at once, as by Post.
// Anything else (a 200, a refusal, TLS, a cancel, bad arguments) ends it.
//
// Stateless; any thread.
#pragma once

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORHttpRetry {
  public:
    // The wait after the first failed try, doubled after each further one
    // up to the last.
    static constexpr int kFirstWaitMs = 50;
    static constexpr int kMaxWaitMs = 1000;

    // MayHaveArrived says whether a try that ended with `result` (Post's
    // result codes) may have been taken by the server, its answer lost.
    static bool MayHaveArrived(int result);
    // Again says whether to send again after a try that ended with
    // `result`; `retryAfter`: its answer had a Retry-After field;
    // `earlierMayHaveArrived`: an earlier try may have reached the server.
    static bool Again(int result, bool retryAfter, bool earlierMayHaveArrived);
    // WaitMs is the wait before try number `next` (2 for the first repeat).
    static int WaitMs(int next);
};
