// QORP2PReachability.h - whether the transport's requests reach the
// dispatcher and are let in, told to the host only when that changes: once
// when polling starts failing (with the reason), once when the dispatcher
// refuses this peer's credentials, and once when a request works again,
// however many fail or succeed in between.
//
// The transport's polling thread reports every poll's outcome, and the host
// every send that the dispatcher took (after a restart, a send usually gets
// through long before the held poll that was waiting returns). The host
// sets one handler. The handler runs on the reporting thread, under this
// class's lock: it must not block on the main thread, and SetHandler waits
// for a call in progress, so that after it returns the old handler is not
// called.
#pragma once

#include <functional>
#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PReachability {
  public:
    enum class State {
        Reachable,    // a request got its answer
        Unreachable,  // no answer, or one that says the dispatcher is in trouble
        Refused,      // the dispatcher answered, and refused these credentials
    };
    // `reason` says why for Unreachable and Refused; "" for Reachable.
    using Handler = std::function<void(State state, const std::string& reason)>;

    // SetHandler replaces the handler (empty: none) and starts again from
    // Reachable, the state after a successful probe. Any thread.
    static void SetHandler(Handler handler);

    // Report tells the outcome of one request. The handler hears of it only
    // when the state changes. Any thread.
    static void Report(State state, const std::string& reason);

    // IsRefusal: true for the statuses that refuse who is asking rather
    // than what is asked or how the dispatcher is (401 no or bad
    // credentials, 403 credentials for another name, 409 another poller
    // holds the name): waiting does not fix them, a person must.
    static bool IsRefusal(int httpStatus);
};
