// QORP2PReceivedMessage.h - one whole message as the core hands it to the
// host, and the handler that receives it (on the main thread).
#pragma once

#include <cstddef>
#include <functional>

// One whole message, delivered on the main thread.
struct QORP2PReceivedMessage {
    const char* sender;   // the sending peer's name (UTF-8)
    bool toGroup;         // sent to the group, or to this peer alone
    const char* subject;  // UTF-8
    const char* type;
    const char* data;  // the message's bytes; valid during the call
    std::size_t length;
};

typedef std::function<void(const QORP2PReceivedMessage&)> QORP2PMessageHandler;
