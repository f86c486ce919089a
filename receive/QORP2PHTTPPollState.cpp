#include "receive/QORP2PHTTPPollState.h"

#include <cstddef>

#include "platform/http/QORHttpRequestFields.h"

std::uint64_t QORP2PHTTPPollState::Prepare(QORHttpRequestFields& fields, bool ackOnly) const {
    const std::uint64_t ack = Owed();
    // Assigned in place, so that the polling thread's lines keep their
    // memory from one poll to the next.
    fields.send.resize(ackOnly ? 2 : 1);
    fields.send[0].assign(kAckHeader).append(": ").append(std::to_string(ack));
    if (ackOnly) fields.send[1].assign(kAckOnlyHeader).append(": 1");
    fields.read.resize(1);
    fields.read[0].assign(kMessageIdHeader);
    return ack;
}

void QORP2PHTTPPollState::OnAnswer(std::uint64_t sentAck, int result,
                                   const QORHttpRequestFields& fields) {
    // Only a whole 200 answer proves that what the request carried arrived.
    if (result != 0) return;
    const std::uint64_t id = fields.received.empty() ? 0 : ParseMessageId(fields.received[0]);
    std::lock_guard lock(mutex_);
    if (id != 0) {
        owed_ = id;
        return;
    }
    // Answered without a message: what it carried is acknowledged. A newer
    // id learnt meanwhile stays.
    if (owed_ == sentAck) owed_ = 0;
}

std::uint64_t QORP2PHTTPPollState::Owed() const {
    std::lock_guard lock(mutex_);
    return owed_;
}

void QORP2PHTTPPollState::Hold() {
    std::lock_guard lock(mutex_);
    ++held_;
}

void QORP2PHTTPPollState::Release() {
    std::lock_guard lock(mutex_);
    --held_;
}

int QORP2PHTTPPollState::Held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t QORP2PHTTPPollState::ParseMessageId(const std::string& text) {
    std::size_t i = 0;
    std::size_t end = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < end && blank(text[i])) ++i;
    while (end > i && blank(text[end - 1])) --end;
    if (i == end || end - i > 20) return 0;
    std::uint64_t v = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return v;
}
