// What a sending peer puts on the wire, read back from a real dispatcher:
// the chunks of consecutive messages, made in one kept buffer, carry only
// their own bytes; a chunk sent again after a failed try carries the same
// bytes once; and chunks that reach the receiver in any order make their
// message, while a message missing a chunk never reaches the handler.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/p2p/QORP2PWire.h"
#include "platform/threads/QORMainLoop.h"
#include "tests/delivery/DeliveryTestSupport.h"
#include "tests/dispatcher/DispatcherProcess.h"
#include "tests/support/QORTestFreeze.h"

namespace {

using namespace delivery_test;

// Small chunks, so that a few hundred bytes make messages of several.
constexpr uint32_t kChunkBytes = 1000;

// A message whose bytes say which message and which offset they are: a
// slice of another message, or from another place, differs.
std::string Pattern(char tag, std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = char(tag + i % 7 + (i / 251) * 3);
    return bytes;
}

// The bodies in `name`'s mailbox, in order, at most `most`: each poll on
// the connection acknowledges the answer before it, and an empty one (after
// the hold) says the mailbox is empty.
std::vector<std::string> Drain(const std::string& base, const std::string& name, std::size_t most) {
    QORHttpClient poller(nullptr, 1, 1);
    const std::string url = base + "/msgdispatcher/" + name;
    std::vector<std::string> got;
    while (got.size() < most) {
        char* answer = nullptr;
        int length = 0;
        if (poller.Post(url.c_str(), 1, nullptr, 0, QORHttpFormat_Raw, nullptr, &answer, &length) !=
                0 ||
            length == 0)
            break;
        got.emplace_back(answer, std::size_t(length));
    }
    return got;
}

// Puts the slices of the chunks in `bodies` back together, checking that
// each body is one whole chunk and nothing more (a stale tail breaks its
// checksum or its lengths). One string per message, in the order their
// first chunks came.
std::vector<std::string> Messages(const std::vector<std::string>& bodies) {
    std::vector<std::string> messages;
    uint64_t sequence = 0;
    for (const std::string& body : bodies) {
        QORP2PWire::Chunk chunk;
        const QORP2PWire::Error error =
            QORP2PWire::Parse(body.data(), body.size(), UINT32_MAX, &chunk);
        EXPECT_EQ(error, QORP2PWire::Error::None) << QORP2PWire::ErrorText(error);
        if (error != QORP2PWire::Error::None) continue;
        EXPECT_EQ(body.size(), std::size_t(QORP2PWire::HeaderBytes(chunk)) + chunk.sliceLength);
        if (messages.empty() || chunk.sequence != sequence) {
            messages.emplace_back();
            sequence = chunk.sequence;
        }
        EXPECT_EQ(messages.back().size(), std::size_t(chunk.chunkIndex) * chunk.chunkSize)
            << "chunk " << chunk.chunkIndex << " out of its place";
        messages.back().append(chunk.slice, chunk.sliceLength);
    }
    return messages;
}

// An empty mailbox's poll is held this long.
QORMsgDispatcher::Settings ShortHold() {
    QORMsgDispatcher::Settings s = EmbeddedDispatcher::Defaults();
    s.holdMs = 300;
    return s;
}

class DeliverySend : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        QORP2PCoreSettings core = QORP2PCoreSettings::Get();
        core.chunkBytes = kChunkBytes;
        ASSERT_TRUE(QORP2PCoreSettings::Set(core));
    }
    void TearDown() override {
        host_.Close();
        QORP2PCoreSettings::Restore();
        QORHttpSettings::Reset();
    }
    bool Open(const std::string& url) {
        std::string error;
        const bool open = host_.Open(
            "alice", url.c_str(),
            [this](const QORP2PReceivedMessage& m) { handled_.emplace_back(m.data, m.length); },
            &error);
        EXPECT_TRUE(open) << error;
        return open;
    }
    qor::HRESULT SendToBob(const std::string& bytes) {
        std::string why;
        const qor::HRESULT sent =
            host_.SendToPeer("bob", "test", "bytes", bytes.data(), bytes.size(), &why);
        EXPECT_EQ(sent, S_OK) << why;
        return sent;
    }

    QORP2PHost host_;
    std::vector<std::string> handled_;
};

// A long message, then shorter ones and longer ones again: each chunk is
// written over what the one before left in the buffer.
TEST_F(DeliverySend, ChunksOfConsecutiveMessagesCarryOnlyTheirOwnBytes) {
    EmbeddedDispatcher dispatcher(ShortHold());
    ASSERT_TRUE(dispatcher.Started());
    ASSERT_TRUE(Open(dispatcher.Url()));
    const std::vector<std::string> sent{Pattern('a', 2500), Pattern('b', 300),  Pattern('c', 0),
                                        Pattern('d', 1000), Pattern('e', 1999), Pattern('f', 1)};
    std::size_t chunks = 0;
    for (const std::string& message : sent) {
        ASSERT_EQ(SendToBob(message), S_OK);
        chunks += QORP2PWire::ChunkCountFor(message.size(), kChunkBytes);
    }
    const std::vector<std::string> bodies = Drain(dispatcher.Url(), "bob", chunks + 1);
    EXPECT_EQ(bodies.size(), chunks);
    EXPECT_EQ(Messages(bodies), sent);
}

// The dispatcher stops answering (SIGSTOP) while a message of three chunks
// is sent: a chunk's tries time out and it goes again, with the same
// bytes, until the dispatcher wakes up; it keeps each chunk once.
TEST_F(DeliverySend, AChunkSentAgainAfterAFailedTryCarriesItsOwnBytesOnce) {
    DispatcherProcess dispatcher({"--path", "p2p", "--hold-ms", "200", "--verbose"});
    ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
    const std::string base = "http://127.0.0.1:" + std::to_string(dispatcher.Port()) + "/p2p";
    QORHttpSettings http;
    http.timeoutMs = 20000;
    http.attemptTimeoutMs = 300;  // the frozen dispatcher costs several tries
    ASSERT_TRUE(QORHttpSettings::Set(http));
    ASSERT_TRUE(Open(base));
    const std::string before = Pattern('p', 2200);
    ASSERT_EQ(SendToBob(before), S_OK);  // the kept buffer holds its chunks

    const std::string message = Pattern('q', 2600);
    ASSERT_TRUE(QORTestFreeze(dispatcher.Pid()));
    auto thaw = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(1200));
        ::kill(dispatcher.Pid(), SIGCONT);
    });
    const qor::HRESULT sent = SendToBob(message);
    thaw.get();
    ASSERT_EQ(sent, S_OK);

    const std::vector<std::string> bodies = Drain(base, "bob", 7);
    EXPECT_EQ(bodies.size(), 6u);
    EXPECT_EQ(Messages(bodies), (std::vector<std::string>{before, message}));
    // The tries given up on reached the dispatcher too: a chunk did go again.
    const std::string log = dispatcher.Log();
    std::size_t answered = 0;
    for (std::size_t at = 0;
         (at = log.find("/msgreceiver/peer/bob -> 200", at)) != std::string::npos; ++at)
        ++answered;
    EXPECT_GT(answered, 6u) << log;
}

// Chunks posted straight to alice's mailbox, out of their order and one of
// them twice; a second message lacks a chunk (its post "failed"). The
// first reaches the handler once and whole, the second never, and a third
// after it still does.
TEST_F(DeliverySend, ChunksInAnyOrderMakeTheirMessageAndOneMissingHoldsOnlyItsOwn) {
    EmbeddedDispatcher dispatcher(ShortHold());
    ASSERT_TRUE(dispatcher.Started());
    ASSERT_TRUE(Open(dispatcher.Url()));
    const std::string whole = Pattern('w', 3500);
    const std::string broken = Pattern('x', 2500);
    const std::string after = Pattern('y', 1500);

    // The chunk bodies of message `sequence`, in index order.
    auto chunksOf = [](const std::string& bytes, uint64_t sequence) {
        QORP2PWire::Chunk c;
        c.instanceId = 0x5eedull;
        c.sequence = sequence;
        c.chunkSize = kChunkBytes;
        c.totalLength = uint32_t(bytes.size());
        c.chunkCount = uint32_t(QORP2PWire::ChunkCountFor(bytes.size(), kChunkBytes));
        c.sender = "carol";
        c.subject = "test";
        c.type = "bytes";
        std::vector<std::string> bodies;
        for (uint32_t i = 0; i < c.chunkCount; ++i) {
            c.chunkIndex = i;
            c.slice = bytes.data() + std::size_t(i) * kChunkBytes;
            c.sliceLength =
                uint32_t(std::min<std::size_t>(kChunkBytes, bytes.size() - i * kChunkBytes));
            std::string body(std::size_t(QORP2PWire::HeaderBytes(c)) + c.sliceLength, '\0');
            EXPECT_EQ(QORP2PWire::Write(c, body.data(), body.size()), int(body.size()));
            bodies.push_back(body);
        }
        return bodies;
    };
    const std::vector<std::string> w = chunksOf(whole, 1);   // 4 chunks
    const std::vector<std::string> x = chunksOf(broken, 2);  // 3 chunks
    const std::vector<std::string> y = chunksOf(after, 3);   // 2 chunks
    // The order the dispatcher queues them in: the messages interleaved,
    // each message's chunks out of order, x's chunk 1 never sent.
    const std::vector<std::string> posts{w[2], x[2], w[0], w[3], x[0], w[0], y[1], w[1], y[0]};

    QORHttpClient client(nullptr, 1, 1);
    const std::string url = dispatcher.Url() + "/msgreceiver/peer/alice";
    for (const std::string& body : posts)
        ASSERT_EQ(client.Post(url.c_str(), 1, body.data(), body.size(), QORHttpFormat_Raw, nullptr,
                              nullptr, nullptr),
                  0);
    QORMainLoop::RunUntil([&] { return handled_.size() >= 2; }, int(kArrive.count()));
    // Whatever else was on its way is handed over too.
    QORMainLoop::RunUntil([&] { return dispatcher.Metrics().queuedMessages == 0; },
                          int(kArrive.count()));
    QORMainLoop::RunFor(50);
    EXPECT_EQ(handled_, (std::vector<std::string>{whole, after}));
}

}  // namespace
