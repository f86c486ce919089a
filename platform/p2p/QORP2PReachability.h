// QORP2PReachability.h - whether the transport's polls reach the
// dispatcher, told to the host only when that changes: once when polling
// starts failing (with the reason) and once when it works again, however
// many polls fail or succeed in between.
//
// The transport's polling thread reports every poll's outcome; the host sets
// one handler. The handler runs on the polling thread, under this class's
// lock: it must not block on the main thread, and SetHandler waits for a
// call in progress, so that after it returns the old handler is not called.
#pragma once

#include <functional>
#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PReachability {
  public:
    // reachable false: polls fail, `reason` says why; true: they work again.
    using Handler = std::function<void(bool reachable, const std::string& reason)>;

    // SetHandler replaces the handler (empty: none) and starts again from
    // "reachable", the state after a successful probe. Any thread.
    static void SetHandler(Handler handler);

    // Report tells the outcome of one poll: `reachable` false with the
    // reason, true after a poll that worked. The handler hears of it only
    // when the state changes. Any thread; the polling thread calls it.
    static void Report(bool reachable, const std::string& reason);
};
