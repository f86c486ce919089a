// Messages per second and MiB/s through a dispatcher embedded in the same
// process, over loopback. One process is one peer, so the peer sends to
// itself: a direct message comes back through its own mailbox (send, poll,
// reassembly, delivery on the main thread); a group message is only
// measured on its way in (the core does not hand a peer its own group
// messages).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatcher/QORMsgDispatcher.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/threads/QORMainLoop.h"

namespace {

// A message that does not come back within this is an error, not a sample.
constexpr int kArrivalTimeoutMs = 10000;

QORP2PHost* host = nullptr;
std::size_t receivedMessages = 0;
std::size_t receivedBytes = 0;

void OnMessage(const QORP2PReceivedMessage& message) {
    ++receivedMessages;
    receivedBytes += message.length;
}

// Send to itself, wait for it to come back.
void BM_DirectRoundTrip(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        const std::size_t before = receivedMessages;
        if (FAILED(host->SendToPeer("bench", "bench", "bytes", payload.data(), payload.size()))) {
            state.SkipWithError("send failed");
            break;
        }
        if (!QORMainLoop::RunUntil([&] { return receivedMessages > before; }, kArrivalTimeoutMs)) {
            state.SkipWithError("the message did not come back");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectRoundTrip)
    ->Arg(64)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Posts to the group until every chunk was accepted.
void BM_GroupSend(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (FAILED(host->SendToGroup("bench", "bytes", payload.data(), payload.size()))) {
            state.SkipWithError("send failed");
            break;
        }
        // The peer's own poll drains its copies; the main loop drops them.
        QORMainLoop::RunPending();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupSend)
    ->Arg(64)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    QORMsgDispatcher::Settings settings;
    settings.port = 0;
    settings.pathPrefix = "p2p";
    settings.logSink = [](const std::string&) {};  // quiet: the report is the output
    // The steady state is measured: no start-up backlog of group sends kept
    // for peers that have not polled yet (it would take every group send of
    // the first minute).
    settings.groupBacklogMs = 0;
    // The group benchmark sends faster than its own copies come back one
    // main-loop pass at a time; with the default queue bound of 1 they fill
    // the peer's mailbox and the sends get 503. A deep queue drains them,
    // unless QOR_P2P_RECEIVE_QUEUE_MAX says otherwise (set it to 1 to
    // measure the direct round trip as peers run by default).
    if (std::getenv("QOR_P2P_RECEIVE_QUEUE_MAX") == nullptr) {
        QORP2PCoreSettings core = QORP2PCoreSettings::Get();
        core.receiveQueueMax = QORP2PCoreSettings::kMaxReceiveQueue;
        QORP2PCoreSettings::Set(core);
    }
    QORMsgDispatcher dispatcher(settings);
    std::string error;
    if (!dispatcher.Start(&error)) {
        std::fprintf(stderr, "qor_p2p_bench: the dispatcher did not start: %s\n", error.c_str());
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(dispatcher.Port()) + "/p2p";
    QORP2PHost peer;
    if (!peer.Open("bench", url.c_str(), OnMessage, &error)) {
        std::fprintf(stderr, "qor_p2p_bench: cannot open the peer: %s\n", error.c_str());
        return 1;
    }
    host = &peer;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host = nullptr;
    peer.Close();
    dispatcher.Stop();
    return 0;
}
