#include "platform/p2p/QORP2PSendProgress.h"

namespace {

// Not owned: the Scope's caller keeps the observer alive for the scope.
thread_local const QORP2PSendProgress::Observer* t_observer = nullptr;

}  // namespace

QORP2PSendProgress::Scope::Scope(const Observer* observer) : previous_(t_observer) {
    t_observer = observer;
}

QORP2PSendProgress::Scope::~Scope() { t_observer = previous_; }

void QORP2PSendProgress::Report(std::size_t sentBytes, std::size_t totalBytes) {
    if (t_observer && *t_observer) (*t_observer)(sentBytes, totalBytes);
}
