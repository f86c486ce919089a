#include "platform/http/QORHttpRetry.h"

#include "platform/http/QORHttpClient.h"

namespace {
constexpr int kBadGateway = 502;
constexpr int kUnavailable = 503;
constexpr int kGatewayTimeout = 504;
}  // namespace

bool QORHttpRetry::MayHaveArrived(int result) {
    return result == QORHttpError_Broken || result == QORHttpError_Timeout ||
           result == kBadGateway || result == kGatewayTimeout;
}

bool QORHttpRetry::Again(int result, bool retryAfter, bool earlierMayHaveArrived) {
    if (MayHaveArrived(result)) return true;
    if (result == kUnavailable) return retryAfter;
    if (result == QORHttpError_Refused || result == QORHttpError_Resolve)
        return earlierMayHaveArrived;
    return false;
}

int QORHttpRetry::WaitMs(int next) {
    int wait = kFirstWaitMs;
    for (int n = 2; n < next && wait < kMaxWaitMs; ++n) wait *= 2;
    return wait < kMaxWaitMs ? wait : kMaxWaitMs;
}
