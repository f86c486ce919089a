// fuzz_store - the memory store, under the connection rule's lease, against
// a reference model of their rules.
//
// The input is a sequence of operations on three names and three
// connections: sends to a peer and to the group, polls (acknowledging
// explicitly or by the connection rule), acknowledgements, lease releases,
// cancels, and a save and restore. The model keeps, per name, the messages
// not yet acknowledged in order, the membership, the waiting poll and the
// lease; it takes the store's word on refusals (the caps), and checks
// everything else: a poll answers the model's head (the same id when it is
// answered again), a waiting poll is woken by the first message or told it
// was replaced, a refused group send queues nothing anywhere, the store's
// queued count is the model's, and a save and restore keeps every message
// and id.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/store/QORMsgConnectionLease.h"
#include "dispatcher/store/QORMsgMemoryStore.h"
#include "fuzz/FuzzInput.h"

namespace {

constexpr int kNames = 3;
constexpr int kConnections = 3;
constexpr int kMaxOperations = 200;
constexpr std::uint64_t kNeverGiven = 1ull << 62;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_store: %s\n", what);
        std::abort();
    }
}

struct Entry {
    std::string body;
    std::uint64_t id = 0;  // 0 until a poll showed it
};

struct Poll {
    bool answered = false;
    QORMsgStore::Take take;
};

struct Box {
    std::deque<Entry> queue;
    bool member = false;
    std::optional<std::uint64_t> waitingConn;
    bool waitingExplicit = false;
    std::shared_ptr<Poll> waiting;
    std::optional<std::uint64_t> lease;
    std::uint64_t lastId = 0;  // the highest id seen
};

class Model {
  public:
    explicit Model(QORMsgStore::Limits limits)
        : store_(std::make_unique<QORMsgMemoryStore>(limits, 1000)),
          polls_(std::make_unique<QORMsgConnectionLease>(*store_)) {}

    void Run(FuzzInput& in) {
        for (int op = 0; op < kMaxOperations && !in.Empty(); ++op) {
            const int name = static_cast<int>(in.Below(kNames));
            const std::uint64_t conn = 1 + in.Below(kConnections);
            const uint32_t kind = in.Below(8);
            // FUZZ_STORE_TRACE=1 prints the operations, to see how a
            // failing input got there.
            if (trace_)
                std::fprintf(stderr, "op %d: kind %u name %d conn %llu\n", op, kind, name,
                             static_cast<unsigned long long>(conn));
            switch (kind) {
                case 0:
                    PutToPeer(name, in.Text(24));
                    break;
                case 1:
                    PutToGroup(in.Text(24));
                    break;
                case 2:
                    Take(name, conn, std::nullopt);
                    break;
                case 3:
                    Take(name, conn, PickAck(in, name));
                    break;
                case 4:
                    Acknowledge(name, conn);
                    break;
                case 5:
                    Release(name, conn);
                    break;
                case 6:
                    Cancel(name, conn);
                    break;
                case 7:
                    SaveAndRestore();
                    break;
            }
            Check(store_->GetCounters().queuedMessages == Queued(), "queued count differs");
        }
    }

  private:
    static std::string Name(int i) { return std::string("peer") + char('a' + i); }

    std::uint64_t Queued() const {
        std::uint64_t n = 0;
        for (const Box& b : boxes_) n += b.queue.size();
        return n;
    }

    std::uint64_t PickAck(FuzzInput& in, int name) {
        const Box& b = boxes_[name];
        switch (in.Below(3)) {
            case 0:
                return 0;
            case 1:
                return kNeverGiven;
            default: {
                std::vector<std::uint64_t> known;
                for (const Entry& e : b.queue)
                    if (e.id) known.push_back(e.id);
                if (known.empty()) return b.lastId;  // acknowledged already: removes nothing new
                return known[in.Below(static_cast<uint32_t>(known.size()))];
            }
        }
    }

    // The head of `box` answered to a poll on `conn`: checks it and updates
    // the lease.
    void Answered(Box& box, std::uint64_t conn, bool explicitAck, const QORMsgStore::Take& take) {
        Check(take.refusal == QORMsgStore::Refusal::None && !take.replaced, "an odd answer");
        Check(!box.queue.empty(), "a poll answered from an empty mailbox");
        if (trace_ && take.body)
            std::fprintf(stderr, "  answered [%s] id %llu, model head [%s] id %llu, %zu queued\n",
                         take.body->c_str(), static_cast<unsigned long long>(take.id),
                         box.queue.front().body.c_str(),
                         static_cast<unsigned long long>(box.queue.front().id), box.queue.size());
        Check(take.body && *take.body == box.queue.front().body, "a poll answered another message");
        Entry& head = box.queue.front();
        if (head.id)
            Check(take.id == head.id, "the head answered again with another id");
        else
            Check(take.id > box.lastId, "a new message with an id not above the last");
        head.id = take.id;
        if (take.id > box.lastId) box.lastId = take.id;
        box.lease = explicitAck ? std::nullopt : std::optional<std::uint64_t>(conn);
    }

    // After a message was queued for `box`: a waiting poll gets it.
    void Wake(Box& box) {
        if (!box.waiting) return;
        Check(box.waiting->answered, "a waiting poll was not woken by a message");
        Answered(box, *box.waitingConn, box.waitingExplicit, box.waiting->take);
        box.waiting.reset();
        box.waitingConn.reset();
    }

    void PutToPeer(int name, std::string body) {
        QORMsgStore::Refusal refusal = QORMsgStore::Refusal::StoreFull;
        bool called = false;
        store_->PutToPeer(Name(name), std::make_shared<const std::string>(body), {}, "fuzz",
                          [&](QORMsgStore::Refusal r) {
                              refusal = r;
                              called = true;
                          });
        Check(called, "a send to a peer was not answered");
        if (refusal != QORMsgStore::Refusal::None) return;
        boxes_[name].queue.push_back(Entry{body});
        Wake(boxes_[name]);
    }

    void PutToGroup(std::string body) {
        QORMsgStore::Refusal refusal = QORMsgStore::Refusal::StoreFull;
        bool called = false;
        store_->PutToGroup(std::make_shared<const std::string>(body), {}, "fuzz",
                           [&](QORMsgStore::Refusal r) {
                               refusal = r;
                               called = true;
                           });
        Check(called, "a group send was not answered");
        if (refusal != QORMsgStore::Refusal::None) return;  // all or none: the count check sees it
        for (Box& b : boxes_) {
            if (!b.member) continue;
            b.queue.push_back(Entry{body});
            Wake(b);
        }
    }

    void Take(int name, std::uint64_t conn, QORMsgStore::Ack ack) {
        Box& box = boxes_[name];
        std::shared_ptr<Poll> replaced = box.waiting;
        auto poll = std::make_shared<Poll>();
        polls_->TakeForPoll(Name(name), conn, ack, false, [poll](QORMsgStore::Take take) {
            poll->answered = true;
            poll->take = std::move(take);
            return true;
        });
        if (replaced) {
            Check(replaced->answered && replaced->take.replaced, "a replaced poll was not told");
            box.waiting.reset();
            box.waitingConn.reset();
        }
        box.member = true;
        // An id the mailbox never gave (kNeverGiven) removes nothing.
        if (ack && *ack != kNeverGiven) {
            while (!box.queue.empty() && box.queue.front().id && box.queue.front().id <= *ack) {
                box.queue.pop_front();
                box.lease.reset();
            }
        }
        if (box.queue.empty()) {
            Check(!poll->answered || poll->take.refusal != QORMsgStore::Refusal::None,
                  "a poll of an empty mailbox was answered with a message");
            if (poll->answered) return;
            box.waiting = poll;
            box.waitingConn = conn;
            box.waitingExplicit = ack.has_value();
            return;
        }
        Check(poll->answered, "a poll of a mailbox with messages waits");
        Answered(box, conn, ack.has_value(), poll->take);
    }

    void Acknowledge(int name, std::uint64_t conn) {
        Box& box = boxes_[name];
        polls_->Acknowledge(Name(name), conn);
        if (box.lease && *box.lease == conn && !box.queue.empty()) {
            box.queue.pop_front();
            box.lease.reset();
        }
    }

    void Release(int name, std::uint64_t conn) {
        Box& box = boxes_[name];
        polls_->ReleaseLease(Name(name), conn);
        if (box.lease && *box.lease == conn) box.lease.reset();
    }

    void Cancel(int name, std::uint64_t conn) {
        Box& box = boxes_[name];
        const bool expected = box.waiting && *box.waitingConn == conn;
        Check(polls_->CancelTake(Name(name), conn) == expected, "CancelTake answered otherwise");
        if (expected) {
            Check(!box.waiting->answered, "a cancelled poll was answered");
            box.waiting.reset();
            box.waitingConn.reset();
        }
    }

    // What a graceful restart does: no poll waits, no lease survives.
    void SaveAndRestore() {
        polls_->EndAllTakes();
        for (Box& b : boxes_) {
            if (b.waiting) Check(b.waiting->answered, "EndAllTakes left a poll waiting");
            b.waiting.reset();
            b.waitingConn.reset();
            b.lease.reset();
        }
        std::vector<QORMsgStore::Saved> saved = store_->Save();
        auto fresh = std::make_unique<QORMsgMemoryStore>(limits_, 1000);
        fresh->Restore(saved);
        polls_ = std::make_unique<QORMsgConnectionLease>(*fresh);
        store_ = std::move(fresh);
    }

    QORMsgStore::Limits limits_ = Limits();
    static QORMsgStore::Limits Limits() {
        QORMsgStore::Limits l;
        l.maxMessages = 4;
        l.maxBytes = 64;
        l.maxMailboxes = kNames;
        l.maxQueuedBytes = 160;
        return l;
    }
    std::unique_ptr<QORMsgMemoryStore> store_;
    std::unique_ptr<QORMsgConnectionLease> polls_;  // over store_
    Box boxes_[kNames];
    const bool trace_ = std::getenv("FUZZ_STORE_TRACE") != nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    QORMsgStore::Limits limits;
    limits.maxMessages = 4;
    limits.maxBytes = 64;
    limits.maxMailboxes = kNames;
    limits.maxQueuedBytes = 160;
    Model model(limits);
    model.Run(in);
    return 0;
}
