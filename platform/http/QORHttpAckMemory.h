// QORHttpAckMemory.h - what the process's HTTP clients owe the dispatcher:
// for each URL, the id of the last message an answer from it carried.
//
// The dispatcher gives every poll answer's message an id (QOR-Message-Id)
// and removes messages only when a later poll acknowledges them
// (QOR-Ack: N, every message up to N). The client does this for whoever
// polls: its next request to the same URL carries the acknowledgement, and
// the id is forgotten only when a request that carried it was answered with
// 200 (any other answer, or none, and it goes again: acknowledging twice
// does no harm). A request with nothing to acknowledge carries QOR-Ack: 0,
// which tells the dispatcher that this client acknowledges explicitly, so
// that it never takes the next request on the connection for a proof.
//
// Remembers at most kMaxUrls URLs (a client polls one; sends get no ids);
// beyond, the oldest is forgotten and its message simply comes again.
//
// Not thread-safe: the client keeps one for the whole process, under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QORHttpAckMemory {
  public:
    static constexpr std::size_t kMaxUrls = 16;
    static constexpr const char* kAckHeader = "QOR-Ack";
    static constexpr const char* kMessageIdHeader = "QOR-Message-Id";

    // AckFor returns what a request to `url` acknowledges now (0: nothing).
    std::uint64_t AckFor(const std::string& url) const;

    // OnAnswer records the outcome of a request to `url` that carried
    // `sentAck`: `status` is the answer's HTTP status (0 for none), and
    // `messageId` the answer's QOR-Message-Id (0 for none). Call it only
    // for an answer received in full.
    void OnAnswer(const std::string& url, std::uint64_t sentAck, long status,
                  std::uint64_t messageId);

    // OwedUrls lists the URLs whose last message is not acknowledged yet.
    std::vector<std::string> OwedUrls() const;

    // ParseMessageId reads a QOR-Message-Id value (a decimal number, spaces
    // around allowed); 0 when it is not one.
    static std::uint64_t ParseMessageId(const char* text, std::size_t length);

  private:
    struct Owed {
        std::string url;
        std::uint64_t id = 0;
    };
    std::vector<Owed> owed_;  // oldest first
};
