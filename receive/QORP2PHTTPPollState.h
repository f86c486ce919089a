// QORP2PHTTPPollState.h - what one poller knows of its polls: the id of the
// last message the dispatcher handed it and has not heard acknowledged, and
// the polls whose answers are not queued for the main thread yet.
//
// The dispatcher gives every poll answer's message an id (QOR-Message-Id)
// and removes messages only when a later poll acknowledges them (QOR-Ack: N,
// every message up to N). So each poll carries the id of the message before
// it, and the id is forgotten only when a poll that carried it was answered
// in full with 200 (any other answer, or none, and it goes again:
// acknowledging twice does no harm). A poll with nothing to acknowledge
// carries QOR-Ack: 0, which tells the dispatcher that this poller
// acknowledges explicitly, so that it never takes the next request on the
// connection for a proof. A request that also carries QOR-Ack-Only: 1 only
// acknowledges: the dispatcher answers it at once and hands out nothing.
//
// Owned by the poller, which outlives its polling thread; the thread reaches
// it through its context. The polling thread prepares each poll and records
// its answer; the poller's thread (the host's, at close) reads Held and, once
// the thread is joined, Owed. All under one mutex: Hold is ordered against
// a closing host's cancel of requests (see Hold).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct QORHttpRequestFields;

class QORP2PHTTPPollState {
  public:
    static constexpr const char* kAckHeader = "QOR-Ack";
    static constexpr const char* kMessageIdHeader = "QOR-Message-Id";
    static constexpr const char* kAckOnlyHeader = "QOR-Ack-Only";

    // Prepare fills `fields` for the next request: QOR-Ack with the id owed
    // (0 for none), QOR-Ack-Only: 1 when `ackOnly`, and the message id to be
    // read back. Answers the id it acknowledges, to be given to OnAnswer.
    // Throws std::bad_alloc (the request then does not go).
    std::uint64_t Prepare(QORHttpRequestFields& fields, bool ackOnly) const;
    // OnAnswer records the outcome of a request prepared with `sentAck`:
    // `result` is the HTTP client's (0: a whole 200 answer), `fields` the
    // ones the request was posted with. An answer with a message id makes
    // that id the one owed; a 200 without one acknowledged what was sent.
    void OnAnswer(std::uint64_t sentAck, int result, const QORHttpRequestFields& fields);
    // Owed: the id a request would acknowledge now; 0 when none.
    std::uint64_t Owed() const;

    // Hold, taken before a poll goes out, keeps it counted until Release,
    // after its answer is queued (or dropped): a closing host must not
    // acknowledge before the answer is on the queue. A hold taken after the
    // host cancelled the requests sees the cancel in the poll that follows,
    // and one taken before is seen by the host's Held.
    void Hold();
    void Release();
    int Held() const;

    // ParseMessageId reads a QOR-Message-Id value (a decimal number that
    // fits 64 bits, blanks around allowed); 0 when it is not one.
    static std::uint64_t ParseMessageId(const std::string& text);

  private:
    mutable std::mutex mutex_;
    std::uint64_t owed_ = 0;  // 0: nothing to acknowledge
    int held_ = 0;            // polls between Hold and Release
};
