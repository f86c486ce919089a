/*
 * Counts lines against a fixed window; held_ survives a new window until TakeHeld reads it.
 */
#include "dispatcher/server/QORMsgLogWindow.h"

bool QORMsgLogWindow::Name(Clock::time_point now) {
    if (Over(now)) {
        open_ = true;
        start_ = now;
        named_ = 0;
    }
    if (named_ < kNamedPerWindow) {
        named_++;
        return true;
    }
    held_++;
    return false;
}
