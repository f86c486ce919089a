/*
 * Refuses a send once the oldest command out has waited longer than the bound; an equal wait
 * passes.
 */
#include "dispatcher/store/QORMsgStoreAdmission.h"

bool QORMsgStoreAdmission::Admit(std::optional<Clock::time_point> oldestSent,
                                 Clock::time_point now) {
    if (maxWait_ <= Clock::duration::zero() || !oldestSent || now - *oldestSent <= maxWait_)
        return true;
    refused_++;
    return false;
}
