/*
 * Keeps at most one entry per URL in a vector ordered by age, searched linearly. A caller takes
 * AckFor's value before sending and hands it back to OnAnswer, which replaces, keeps or drops the
 * entry. An id of 0 means none throughout, including for text ParseMessageId rejects.
 */
#include "platform/http/QORHttpAckMemory.h"

#include <algorithm>

std::uint64_t QORHttpAckMemory::AckFor(const std::string& url) const {
    for (const Owed& o : owed_) {
        if (o.url == url) return o.id;
    }
    return 0;
}

void QORHttpAckMemory::OnAnswer(const std::string& url, std::uint64_t sentAck, long status,
                                std::uint64_t messageId) {
    if (status != 200) return;
    auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.url == url; });
    if (messageId != 0) {
        // Erasing first moves the URL to the newest end and keeps a known URL from evicting
        // another when full.
        if (it != owed_.end()) owed_.erase(it);
        if (owed_.size() >= kMaxUrls) owed_.erase(owed_.begin());
        owed_.push_back(Owed{url, messageId});
        return;
    }
    // Answered without a message: what it carried is acknowledged. A newer
    // id remembered meanwhile (another request to the URL) stays.
    if (it != owed_.end() && it->id == sentAck) owed_.erase(it);
}

std::vector<std::string> QORHttpAckMemory::OwedUrls() const {
    std::vector<std::string> urls;
    urls.reserve(owed_.size());
    for (const Owed& o : owed_) urls.push_back(o.url);
    return urls;
}

std::uint64_t QORHttpAckMemory::ParseMessageId(const char* text, std::size_t length) {
    std::size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t end = length;
    while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                       text[end - 1] == '\n'))
        --end;
    // UINT64_MAX has 20 digits; longer text is refused, even with leading zeros.
    if (i == end || end - i > 20) return 0;
    std::uint64_t v = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, so the sum cannot wrap: after 1844674407370955161, digit 5
        // passes and 6 returns 0.
        if (v > (UINT64_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return v;
}
