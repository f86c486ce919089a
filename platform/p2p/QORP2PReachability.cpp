/*
 * Keeps one process-wide handler and the last reported state under one mutex, and calls the
 * handler only when a report differs from that state.
 */
#include "platform/p2p/QORP2PReachability.h"

#include <mutex>
#include <utility>

namespace {

struct State {
    std::mutex mutex;
    QORP2PReachability::Handler handler;
    bool reachable = true;
};

State& Shared() {
    static State* state = new State;  // never destroyed: a polling thread may report during exit
    return *state;
}

}  // namespace

void QORP2PReachability::SetHandler(Handler handler) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.handler = std::move(handler);
    state.reachable = true;
}

void QORP2PReachability::Report(bool reachable, const std::string& reason) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // Reports of true, false, false, true give two calls: at the first false and at the last true.
    if (state.reachable == reachable) return;
    state.reachable = reachable;
    if (state.handler) state.handler(reachable, reachable ? std::string() : reason);
}
