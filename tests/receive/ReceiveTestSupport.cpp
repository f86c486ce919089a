/*
 * Copies a thread message's payload into a string that tests can compare.
 */
#include "tests/receive/ReceiveTestSupport.h"

#include "receive/QORP2PHTTPThrMessage.h"

namespace receive_test {

std::string PayloadOf(QORThrMessage* message) {
    char* data = nullptr;
    int length = 0;
    static_cast<QORP2PHTTPThrMessage*>(message)->GetData(&data, &length);
    // The explicit length keeps embedded NULs; null data gives an empty string.
    return data ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace receive_test
