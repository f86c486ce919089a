// The road in: polled payloads reach the core's Dispatch, with their length,
// on the main thread, once each.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/QORP2PPeerInfo.h"
#include "platform/threads/QORCallbacks.h"
#include "receive/QORP2PReceiveDataNotif.h"
#include "tests/endpoints/EndpointFixture.h"

namespace {

struct Received {
    std::string sender;
    bool toGroup = false;
    std::string subject;
    std::string type;
    std::string data;
    std::thread::id thread;
};

class EndpointReceive : public EndpointFixture {
  protected:
    void SetUp() override {
        EndpointFixture::SetUp();
        QORP2PPeer::SetMessageHandler([this](const QORP2PReceivedMessage& m) {
            received_.push_back({m.sender, m.toGroup, m.subject, m.type,
                                 std::string(m.data, m.length), std::this_thread::get_id()});
        });
        QORP2PCoreCounters::Reset();
    }

    // The chunks the peer endpoint posts for a message to alice, the local
    // peer itself, taken from the test server as the dispatcher would keep
    // them.
    std::vector<std::string> ChunksToAlice(QORP2PHTTPUniCastEndPoint& peer,
                                           const std::string& text) {
        const size_t before = CountTo(kPeerPath + "/alice");
        QORUnicodeString subject("greeting");
        QORP2PPeerInfo alice("alice");
        std::string copy = text;
        EXPECT_EQ(
            peer.SendToPeer(subject, "text/plain", copy.data(), int(copy.size()), nullptr, &alice),
            S_OK);
        std::vector<std::string> chunks;
        const std::vector<QORTestHttpRequest> posted = server_->RequestsTo(kPeerPath + "/alice");
        for (size_t i = before; i < posted.size(); ++i) chunks.push_back(posted[i].body);
        return chunks;
    }

    std::vector<Received> received_;
};

TEST_F(EndpointReceive, PolledChunksReachTheCoreOnTheMainThread) {
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.chunkBytes = 1000;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_EQ(OpenCapturing(*peer).result, S_OK);

    std::string text;
    for (int i = 0; i < 3500; ++i) text += static_cast<char>(i % 256);  // NULs included
    const std::vector<std::string> chunks = ChunksToAlice(*peer, text);
    ASSERT_EQ(chunks.size(), 4u);
    for (const std::string& chunk : chunks)
        server_->QueueAnswer(kAlicePoll, QORTestHttpAnswer::Ok(chunk));

    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return !received_.empty(); }, 10000));
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].sender, "alice");
    EXPECT_FALSE(received_[0].toGroup);
    EXPECT_EQ(received_[0].subject, "greeting");
    EXPECT_EQ(received_[0].type, "text/plain");
    EXPECT_EQ(received_[0].data, text);
    EXPECT_EQ(received_[0].thread, std::this_thread::get_id());
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    EXPECT_EQ(counters.chunksMalformed, 0u);
    EXPECT_EQ(counters.messagesDelivered, 1u);
}

// A message whose last chunks never come (its sender was refused at a later
// chunk) is freed after its time-out, though no chunk arrives to sweep it:
// the polling thread has the core look after each poll.
TEST_F(EndpointReceive, IncompleteMessageIsFreedAfterItsTimeOutWhileNothingArrives) {
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.chunkBytes = 1000;
    settings.incompleteExpiryMs = 300;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_EQ(OpenCapturing(*peer).result, S_OK);
    const std::vector<std::string> chunks = ChunksToAlice(*peer, std::string(3500, 'p'));
    ASSERT_EQ(chunks.size(), 4u);
    server_->QueueAnswer(kAlicePoll, QORTestHttpAnswer::Ok(chunks[0]));
    server_->QueueAnswer(kAlicePoll, QORTestHttpAnswer::Ok(chunks[1]));
    ASSERT_TRUE(QORMainLoop::RunUntil(
        [] { return QORP2PCoreCounters::Get().incompleteMessages == 1; }, 10000));
    EXPECT_TRUE(QORMainLoop::RunUntil(
        [] {
            const QORP2PCoreCounters c = QORP2PCoreCounters::Get();
            return c.incompleteMessages == 0 && c.messagesExpired == 1;
        },
        10000));
    EXPECT_EQ(QORP2PCoreCounters::Get().incompleteBytes, 0u);
    EXPECT_TRUE(received_.empty());
}

// The first subscriber takes the payload and clears the notification's
// message; a second one finds nothing and does not dispatch it again.
TEST_F(EndpointReceive, TwoSubscribedEndpointsDispatchEachPayloadOnce) {
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_EQ(OpenCapturing(*peer).result, S_OK);
    // Only one endpoint subscribes by itself; the second subscription is
    // made here, as two endpoints of an older process could have it.
    const int cookie =
        AddCallback(peer.get(), Publisher(), QORP2PReceiveDataNotif::ClassName(),
                    static_cast<QORCallbackMethod>(&QORP2PHTTPEndPoint::OnReceiveData), nullptr);
    ASSERT_NE(cookie, 0);
    ASSERT_EQ(QORCountCallbacks(Publisher()), 2);

    const std::vector<std::string> chunks = ChunksToAlice(*peer, "hello");
    ASSERT_EQ(chunks.size(), 1u);
    server_->QueueAnswer(kAlicePoll, QORTestHttpAnswer::Ok(chunks[0]));
    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return !received_.empty(); }, 10000));
    QORMainLoop::RunPending();

    EXPECT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].data, "hello");
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    EXPECT_EQ(counters.messagesDelivered, 1u);
    EXPECT_EQ(counters.chunksDuplicate, 0u);
    EXPECT_EQ(counters.chunksMalformed, 0u);
    RemoveCallback(peer.get(), Publisher(), cookie);
}

TEST_F(EndpointReceive, NotificationWithoutMessageIsIgnored) {
    GroupEndPoint group = NewGroup();
    group->OnReceiveData("QORP2PReceiveDataNotif", nullptr, nullptr, nullptr, 0);
    QORP2PReceiveDataNotif* empty = new QORP2PReceiveDataNotif(nullptr);
    ASSERT_NE(empty, nullptr);
    group->OnReceiveData("QORP2PReceiveDataNotif", nullptr, empty, nullptr, 0);
    empty->Release();
    EXPECT_EQ(QORP2PCoreCounters::Get().chunksMalformed, 0u);
    EXPECT_TRUE(received_.empty());
}

}  // namespace
