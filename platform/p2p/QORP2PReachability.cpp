/*
 * Holds one handler and the last reported state behind a single mutex. Report compares each
 * outcome with that state and calls the handler on a difference.
 */
#include "platform/p2p/QORP2PReachability.h"

#include <mutex>
#include <utility>

namespace {

struct State {
    std::mutex mutex;
    QORP2PReachability::Handler handler;
    QORP2PReachability::State state = QORP2PReachability::State::Reachable;
};

State& Shared() {
    static State* state = new State;  // never destroyed: a polling thread may report during exit
    return *state;
}

}  // namespace

void QORP2PReachability::SetHandler(Handler handler) {
    ::State& shared = Shared();
    std::lock_guard lock(shared.mutex);
    shared.handler = std::move(handler);
    // After this a first Reachable report stays silent, while a first Unreachable is told.
    shared.state = State::Reachable;
}

void QORP2PReachability::Report(State state, const std::string& reason) {
    ::State& shared = Shared();
    std::lock_guard lock(shared.mutex);
    if (shared.state == state) return;
    shared.state = state;
    // The mutex is still held, so the handler must not call Report or SetHandler.
    if (shared.handler) shared.handler(state, state == State::Reachable ? std::string() : reason);
}

bool QORP2PReachability::IsRefusal(int httpStatus) {
    return httpStatus == 401 || httpStatus == 403 || httpStatus == 409;
}
