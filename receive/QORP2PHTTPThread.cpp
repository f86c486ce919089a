#include "receive/QORP2PHTTPThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/p2p/QORP2PIncompleteExpiry.h"
#include "platform/p2p/QORP2PReachability.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORGetEnv.h"
#include "platform/runtime/QORString.h"
#include "platform/threads/QORThrMessageQueue.h"
#include "platform/threads/QORThrMessage_var.h"
#include "receive/QORP2PHTTPMainThreadMQ.h"
#include "receive/QORP2PHTTPPollState.h"
#include "receive/QORP2PHTTPThrMessage.h"
#include "receive/QORP2PHTTPThreadContext.h"

std::atomic<bool> QORP2PHTTPThread::traceOn_{false};

namespace {

// A result of 200 (the client did not map the status to 0) is refused like
// any other, but it is no sign of a dispatcher in trouble: no wait follows,
// and the back-off is left as it was.
constexpr int kHttpOk = 200;

// Counts the poll in flight until its answer is queued for the main thread,
// so that a closing host drains it instead of acknowledging a message that
// never reached the queue.
class AnswerHold {
  public:
    explicit AnswerHold(QORP2PHTTPPollState& polls) : polls_(polls) { polls_.Hold(); }
    ~AnswerHold() { polls_.Release(); }
    AnswerHold(const AnswerHold&) = delete;
    AnswerHold& operator=(const AnswerHold&) = delete;

  private:
    QORP2PHTTPPollState& polls_;
};

}  // namespace

QORP2PHTTPThread::QORP2PHTTPThread(QORP2PHTTPThreadContext* context)
    : QORThreads(nullptr, nullptr, -1, 0, 0), context_(context) {}

QORP2PHTTPThread::~QORP2PHTTPThread() {
    // The body deleted the context when its loop ended.
    context_ = nullptr;
    if (client_) {
        delete client_;
        client_ = nullptr;
    }
}

void QORP2PHTTPThread::LoadTraceFlag() {
    traceOn_.store(QORGetEnv("QORP2PHTTPThreadsTra") != nullptr, std::memory_order_relaxed);
}

bool QORP2PHTTPThread::IsTraceOn() { return traceOn_.load(std::memory_order_relaxed); }

int QORP2PHTTPThread::ThreadBody() {
    if (!context_) return -1;
    const bool trace = IsTraceOn();
    if (trace) std::fprintf(stderr, "Entering  P2PHTTP Thread \n");

    // Jitter keeps peers that lost the same dispatcher from polling it in
    // step when it comes back.
    // Seeded from the clock and the thread, not std::random_device, which may
    // throw on this thread where nothing would catch it.
    std::minstd_rand jitter(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::hash<std::thread::id>{}(std::this_thread::get_id())));
    int backoffMs = 0;
    // The poller's queue says when the main thread has taken a message; any
    // other queue (a test's) is put on without waiting.
    QORP2PHTTPMainThreadMQ* const room = dynamic_cast<QORP2PHTTPMainThreadMQ*>(context_->Queue);
    // Each poll acknowledges the message before it; the poller keeps the
    // id, so that its close can acknowledge the last one.
    QORP2PHTTPPollState ownPolls;
    QORP2PHTTPPollState& polls = context_->PollState ? *context_->PollState : ownPolls;
    // Reused by every poll: its lines keep their memory.
    QORHttpRequestFields fields;

    while (context_->Running.load(std::memory_order_acquire) != 0) {
        // The next poll acknowledges the last answer: not before the main
        // thread has delivered it (or enough of the queue), handler and all.
        if (room && !room->WaitForRoom(context_->MaxQueued, context_->Running)) break;
        if (!client_) {
            // Memory ran out: nothing to post with; try again next pass,
            // after a wait, so that the loop does not spin.
            client_ = QORAllocationSeam::ShouldFail() ? nullptr
                                                      : new (std::nothrow)
                                                            QORHttpClient(nullptr, 1, 1);
        }

        int status = 0;
        char* body = nullptr;
        int bodyLength = 0;
        int result = -1;
        const char* url = context_->PollUrl ? context_->PollUrl->CastToCharPtr() : "";
        bool instant = false;
        bool prepared = false;  // the poll's fields were made, and it went
        bool queued = false;    // its answer is on the queue
        {
            // Taken before the Post: the answer is owed when the Post
            // returns, before it is queued below.
            const AnswerHold hold(polls);
            std::uint64_t sentAck = 0;
            if (client_) {
                try {
                    sentAck = polls.Prepare(fields, false);
                    prepared = true;
                } catch (const std::bad_alloc&) {
                    // No poll without its acknowledgement: the dispatcher
                    // would take it for one of the connection's kind.
                    result = QORHttpError_OutOfMemory;
                }
            }
            if (prepared) {
                if (trace) std::fprintf(stderr, "Post on url  <%s> \n", url);
                const auto start = std::chrono::steady_clock::now();
                result = client_->Post(url, nullptr, 0, fields, &status, &body, &bodyLength);
                instant = std::chrono::steady_clock::now() - start <
                          std::chrono::milliseconds(kInstantEmptyMs);
                if (trace) std::fprintf(stderr, "Receiving  message with size <%d> \n", bodyLength);
                polls.OnAnswer(sentAck, result, fields);
            }

            // Only a result of 0 with bytes counts; a negative length can
            // never be held by a message, and is refused before anything is
            // read.
            if (result == 0 && bodyLength > 0 && body) {
                // The client's block becomes the message's payload: the
                // bytes are the answer's, in a block of the message's own,
                // as a copy would give, without copying them. A client that
                // cannot hand its block over (a stand-in) gets a copy made.
                // Out of memory for the message or its copy: this answer is
                // lost to this peer, but the loop goes on with the next poll.
                QORP2PHTTPThrMessage* message = nullptr;
                if (char* block = client_->TakeAnswer(body)) {
                    message = QORP2PHTTPThrMessage::CreateTaking(block, bodyLength);
                    if (!message) std::free(block);
                } else {
                    message = QORP2PHTTPThrMessage::CreateCopy(body, bodyLength);
                }
                if (message) {
                    queued = context_->Queue->PutMsg(QORThrMessage_var(message)) == 0;
                    message->Release();
                }
            }
        }

        // An incomplete message whose later chunks never come is dropped
        // after its time-out even though no chunk arrives to sweep it. After
        // an answer with a chunk the sweep is left to that chunk's arrival
        // in the core, which sweeps first: here it would only contend, on
        // the core's lock, with the main thread delivering that very chunk.
        if (!queued) QORP2PIncompleteExpiry::Run();

        // The host hears only of changes; a cancel is the host closing, not
        // the dispatcher going away.
        if (result == 0)
            QORP2PReachability::Report(QORP2PReachability::State::Reachable, std::string());
        else if (result != kHttpOk && result != QORHttpError_Cancelled)
            QORP2PReachability::Report(QORP2PReachability::IsRefusal(result)
                                           ? QORP2PReachability::State::Refused
                                           : QORP2PReachability::State::Unreachable,
                                       !client_    ? "out of memory for the HTTP client"
                                       : !prepared ? "out of memory for the poll's header fields"
                                                   : client_->GetFailureText());

        const bool emptyAtOnce = result == 0 && bodyLength <= 0 && instant;
        if (result == 0 && !emptyAtOnce) {
            backoffMs = 0;
        } else if (result != kHttpOk) {
            backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(backoffMs * 2, kMaxBackoffMs);
            // Up to a fifth shorter, so that the cap is never passed.
            const int wait =
                backoffMs - static_cast<int>(jitter() % static_cast<unsigned>(backoffMs / 5 + 1));
            context_->WaitForStop(std::chrono::milliseconds(wait));
        }
    }

    // A RequestStop seen at the top of the loop may still be notifying.
    { std::lock_guard<std::mutex> lock(context_->StopMutex); }
    delete context_;
    context_ = nullptr;
    if (trace) std::fprintf(stderr, "Leaving  P2PHTTP Thread \n");
    return 0;
}
