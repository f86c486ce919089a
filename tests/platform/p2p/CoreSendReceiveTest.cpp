// Messages through SplitAndSend -> Transmit -> Dispatch -> handler.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "platform/p2p/QORP2PIncompleteExpiry.h"
#include "platform/p2p/QORP2PWire.h"
#include "tests/platform/p2p/CoreTestSupport.h"

namespace {

// Sends messages through a memory endpoint that records the chunks, feeds those chunks to a
// receiving endpoint and checks what the handler put into received. The CoreSplitAndSend tests
// look at the sending half: where a message is cut, what Transmit is given and when a send stops.
// The CoreReassembly tests choose the order, the repeats and the losses of the chunks, and watch
// the duplicate checks, the caps and the expiry. Settings, counters and the local peer are shared
// by the process, and several tests compare counters with exact values, so they depend on counters
// that start from zero. A test that runs several rounds clears received between them.
class CoreSplitAndSend : public CoreFixture {};
class CoreReassembly : public CoreFixture {};

// The number of chunks is the length divided by 1000, rounded up, but at least one: 1000 bytes
// give 1, 1001 give 2, 25,500 give 26, and an empty message still sends one chunk so that it can
// arrive.
TEST_F(CoreSplitAndSend, ChunkBoundariesRoundTrip) {
    const uint32_t chunkBytes = 1000;
    SetChunkBytes(chunkBytes);
    struct Case {
        std::size_t length;
        std::size_t chunks;
    };
    const Case cases[] = {{0, 1},    {1, 1},    {999, 1},  {1000, 1},
                          {1001, 2}, {2000, 2}, {2001, 3}, {25'500, 26}};
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        received.clear();
        const std::string data = Pattern(c.length, uint32_t(c.length) + 7);
        auto chunks = SendAs("bob", /*group=*/false, data, "subj", "bin");
        ASSERT_EQ(chunks.size(), c.chunks);
        std::size_t sliceTotal = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].index, int(i));
            QORP2PWire::Chunk parsed;
            ASSERT_EQ(QORP2PWire::Parse(chunks[i].bytes.data(), chunks[i].bytes.size(), 0x7FFFFFFF,
                                        &parsed),
                      QORP2PWire::Error::None);
            // Together with the sum below: no slice is larger than the chunk size, and the slices
            // add up to the message with nothing lost or sent twice.
            EXPECT_LE(parsed.sliceLength, chunkBytes);
            sliceTotal += parsed.sliceLength;
        }
        EXPECT_EQ(sliceTotal, c.length);

        CoreMemoryEndPoint receiver(false);
        // Feeds all chunks but the last. For a message of one chunk the loop does not run, and the
        // Feed after it delivers at once.
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
            EXPECT_EQ(receiver.Feed(chunks[i].bytes), S_OK);
            EXPECT_TRUE(received.empty()) << "delivered before its last chunk";
        }
        EXPECT_EQ(receiver.Feed(chunks.back().bytes), S_OK);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].sender, "bob");
        EXPECT_FALSE(received[0].toGroup);
        EXPECT_EQ(received[0].subject, "subj");
        EXPECT_EQ(received[0].type, "bin");
        EXPECT_TRUE(received[0].data == data);
    }
}

// A transport that sends a message of its own from inside Transmit, before
// it posts the chunk it was given: the chunk it then posts must still be
// the outer message's, not what the inner send wrote over it.
TEST_F(CoreSplitAndSend, ASendFromInsideTransmitLeavesTheOuterChunkWhole) {
    // Both messages are 2500 bytes in chunks of 1000, so three chunks each. They are posted in the
    // order outer 0, inner 0, 1 and 2, outer 1, outer 2.
    SetChunkBytes(1000);
    class Nesting : public CoreMemoryEndPoint {
      public:
        Nesting() : CoreMemoryEndPoint(false) {}
        HRESULT Transmit(QORP2PHeader* header, int index, char* chunk, int chunkLength,
                         QORP2PEndPointInfo* endPoint, QORUnicodeString* peerName) override {
            // Waits for the second chunk, so the outer send is midway, with a chunk in hand and
            // another still to be cut, when the inner one starts.
            if (index == 1 && !nested) {
                // Set before the send, because the inner message's own chunk 1 comes through this
                // method too and would otherwise start a further send without end.
                nested = true;
                QORUnicodeString subject("inner");
                QORP2PPeerInfo peer("bob");
                const HRESULT sent =
                    SendToPeer(subject, "bin", inner.data(), int(inner.size()), nullptr, &peer);
                if (FAILED(sent)) return sent;
            }
            // The outer chunk is recorded only now. Had the inner send reused its memory, the
            // recorded bytes would be the inner message's.
            return CoreMemoryEndPoint::Transmit(header, index, chunk, chunkLength, endPoint,
                                                peerName);
        }
        std::string inner = Pattern(2500, 11);
        bool nested = false;
    };
    Nesting sender;
    ASSERT_EQ(sender.Open("127.0.0.1", 9), S_OK);
    const std::string outer = Pattern(2500, 12);
    QORUnicodeString subject("outer");
    QORP2PPeerInfo peer("bob");
    ASSERT_EQ(sender.SendToPeer(subject, "bin", const_cast<char*>(outer.data()), int(outer.size()),
                                nullptr, &peer),
              S_OK);
    // Three chunks of each message: the inner send replaced none of the outer's and added none
    // beyond its own.
    ASSERT_EQ(sender.chunks.size(), 6u);

    CoreMemoryEndPoint receiver(false);
    for (const CoreSentChunk& chunk : sender.chunks) EXPECT_EQ(receiver.Feed(chunk.bytes), S_OK);
    ASSERT_EQ(received.size(), 2u);
    // The inner message arrives first, since its last chunk was posted before the outer's chunks 1
    // and 2.
    EXPECT_EQ(received[0].subject, "inner");
    EXPECT_TRUE(received[0].data == sender.inner);
    EXPECT_EQ(received[1].subject, "outer");
    EXPECT_TRUE(received[1].data == outer);
}

// 25 bytes in chunks of 10 make three Transmit calls (10, 10 and 5 bytes), all of them with the
// same header and destination.
TEST_F(CoreSplitAndSend, PassesHeaderDestinationAndPeerNameToTransmit) {
    SetChunkBytes(10);
    CoreMemoryEndPoint peerEndPoint(false);
    ASSERT_EQ(peerEndPoint.Open("10.0.0.9", 4000), S_OK);
    QORUnicodeString subject("s");
    QORP2PEndPointInfo destination;
    QORP2PPeerInfo peer("carol");
    char data[25] = {};
    ASSERT_EQ(peerEndPoint.SendToPeer(subject, "t", data, 25, &destination, &peer), S_OK);
    ASSERT_EQ(peerEndPoint.chunks.size(), 3u);
    EXPECT_EQ(peerEndPoint.initHeaders, 1) << "the header is filled once per message";
    for (const CoreSentChunk& chunk : peerEndPoint.chunks) {
        // Compared by address: Transmit gets the caller's own objects and not copies, so they have
        // to stay alive until the send returns.
        EXPECT_EQ(chunk.peerName, &peer.GetPeerName());
        EXPECT_EQ(chunk.endPoint, &destination);
        ASSERT_NE(chunk.header, nullptr);
        EXPECT_EQ(chunk.header, peerEndPoint.chunks[0].header);
    }

    CoreMemoryEndPoint groupEndPoint(true);
    ASSERT_EQ(groupEndPoint.Open("224.0.1.85", 2678), S_OK);
    // A group send names no single receiver, so Transmit gets null for both the peer name and the
    // endpoint. An override has to cope with that.
    ASSERT_EQ(groupEndPoint.SendToGroup(subject, "t", data, 25), S_OK);
    ASSERT_EQ(groupEndPoint.chunks.size(), 3u);
    for (const CoreSentChunk& chunk : groupEndPoint.chunks) {
        EXPECT_EQ(chunk.peerName, nullptr);
        EXPECT_EQ(chunk.endPoint, nullptr);
        QORP2PWire::Chunk parsed;
        ASSERT_EQ(QORP2PWire::Parse(chunk.bytes.data(), chunk.bytes.size(), 1000, &parsed),
                  QORP2PWire::Error::None);
        EXPECT_TRUE(parsed.toGroup);
        EXPECT_EQ(parsed.sender, "alice");
        // The origin is the address record's fields as stored.
        EXPECT_EQ(parsed.originAddress, inet_addr("224.0.1.85"));
        // inet_addr and htons give network byte order, which is how the address record stores both
        // fields. The wire carries them as stored, so the reader must not expect host order.
        EXPECT_EQ(parsed.originPort, htons(2678));
    }
}

TEST_F(CoreSplitAndSend, StopsAtTheFirstFailedChunkAndReturnsItsCode) {
    SetChunkBytes(10);
    CoreMemoryEndPoint endPoint(true);
    ASSERT_EQ(endPoint.Open(nullptr, 0), S_OK);
    // The 50 bytes make five chunks. The second Transmit fails, and the other three must never be
    // tried.
    endPoint.failAt = 2;
    endPoint.failWith = static_cast<HRESULT>(0x80070057);
    QORUnicodeString subject("s");
    char data[50] = {};
    // The transport's own code comes back unchanged, not turned into a general E_FAIL.
    EXPECT_EQ(endPoint.SendToGroup(subject, "t", data, 50), static_cast<HRESULT>(0x80070057));
    EXPECT_EQ(endPoint.transmits, 2) << "chunks after the failed one must not be sent";
}

TEST_F(CoreSplitAndSend, RefusesBadArgumentsWithoutSending) {
    CoreMemoryEndPoint endPoint(true);
    ASSERT_EQ(endPoint.Open(nullptr, 0), S_OK);
    QORUnicodeString subject("s");
    char data[4] = {1, 2, 3, 4};
    // A negative length, and null data with a length above zero, are refused before the header is
    // filled, so InitHeader is not called either.
    EXPECT_EQ(endPoint.SendToGroup(subject, "t", data, -1), E_FAIL);
    EXPECT_EQ(endPoint.SendToGroup(subject, "t", nullptr, 4), E_FAIL);
    EXPECT_EQ(endPoint.transmits, 0);
    EXPECT_EQ(endPoint.initHeaders, 0);

    // Null data is fine for an empty message: one chunk.
    EXPECT_EQ(endPoint.SendToGroup(subject, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(endPoint.transmits, 1);

    // Longer than receivers accept.
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    // The four bytes below are one over this cap. The sender checks the same setting as the
    // receiver, so nothing goes out that a peer with equal settings would refuse.
    settings.maxMessageBytes = 3;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    EXPECT_EQ(endPoint.SendToGroup(subject, "t", data, 4), E_FAIL);
    EXPECT_EQ(endPoint.transmits, 1);

    // A failing InitHeader ends the send with its code.
    QORP2PCoreSettings::Restore();
    // The restored settings matter here: with the cap still at 3, the four bytes would be refused
    // for their size and this code would never come back.
    endPoint.initHeaderResult = static_cast<HRESULT>(0x80004003);
    EXPECT_EQ(endPoint.SendToGroup(subject, "t", data, 4), static_cast<HRESULT>(0x80004003));
    EXPECT_EQ(endPoint.transmits, 1);

    // A type text too long for the wire.
    endPoint.initHeaderResult = S_OK;
    // One byte more than a text may have on the wire. The send fails as a whole, without a chunk
    // that carries a shortened text.
    const std::string longType(QORP2PWire::kMaxTextBytes + 1, 't');
    EXPECT_EQ(endPoint.SendToGroup(subject, longType.c_str(), data, 4), E_FAIL);
    EXPECT_EQ(endPoint.transmits, 1);
}

// Two equal messages differ only in their sequence number. The receiver drops chunks of a message
// it has already delivered, so a repeated id would lose the second one.
TEST_F(CoreSplitAndSend, MessageIdsDifferBetweenSends) {
    CoreMemoryEndPoint endPoint(true);
    ASSERT_EQ(endPoint.Open(nullptr, 0), S_OK);
    QORUnicodeString subject("s");
    char data[1] = {'x'};
    ASSERT_EQ(endPoint.SendToGroup(subject, "t", data, 1), S_OK);
    ASSERT_EQ(endPoint.SendToGroup(subject, "t", data, 1), S_OK);
    QORP2PWire::Chunk a, b;
    ASSERT_EQ(QORP2PWire::Parse(endPoint.chunks[0].bytes.data(), endPoint.chunks[0].bytes.size(),
                                100, &a),
              QORP2PWire::Error::None);
    // One byte fits one chunk, so chunks[1] belongs to the second message.
    ASSERT_EQ(QORP2PWire::Parse(endPoint.chunks[1].bytes.data(), endPoint.chunks[1].bytes.size(),
                                100, &b),
              QORP2PWire::Error::None);
    EXPECT_EQ(a.instanceId, b.instanceId);
    EXPECT_NE(a.sequence, b.sequence);
}

// Each of the ten chunks is fed twice. Whatever the order, ten of the twenty feeds are new and ten
// are duplicates, whether the repeat comes before or after the message is complete.
TEST_F(CoreReassembly, OutOfOrderAndTwiceDeliversOnce) {
    SetChunkBytes(100);
    const std::string data = Pattern(1000);
    auto chunks = SendAs("bob", true, data);
    ASSERT_EQ(chunks.size(), 10u);
    std::vector<const CoreSentChunk*> order;
    for (const auto& chunk : chunks) {
        order.push_back(&chunk);
        order.push_back(&chunk);
    }
    // The fixed seed repeats the same order from run to run. Another standard library may shuffle
    // differently, which does no harm, as the checks hold for any order.
    std::mt19937 random(42);
    std::shuffle(order.begin(), order.end(), random);

    CoreMemoryEndPoint receiver(true);
    // The result is not checked, because it depends on whether this copy of the chunk comes first.
    for (const CoreSentChunk* chunk : order) receiver.Feed(chunk->bytes);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].data == data);
    EXPECT_TRUE(received[0].toGroup);
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    EXPECT_EQ(counters.chunksDuplicate, 10u);
    EXPECT_EQ(counters.messagesDelivered, 1u);
    EXPECT_EQ(counters.incompleteMessages, 0u);
    EXPECT_EQ(counters.incompleteBytes, 0u);
}

// Delivered messages are remembered, the one of several chunks as well as the one of a single
// chunk. A repeat returns 1, which is not a failure code but says that the chunk was dropped.
TEST_F(CoreReassembly, RedeliveredChunkOfADeliveredMessageIsDropped) {
    SetChunkBytes(100);
    auto multi = SendAs("bob", false, Pattern(350));
    auto single = SendAs("bob", false, "one chunk");
    CoreMemoryEndPoint receiver(false);
    for (const auto& chunk : multi) receiver.Feed(chunk.bytes);
    EXPECT_EQ(receiver.Feed(single[0].bytes), S_OK);
    ASSERT_EQ(received.size(), 2u);

    // The dispatcher redelivers: any chunk, after completion.
    EXPECT_EQ(receiver.Feed(multi[2].bytes), 1);
    EXPECT_EQ(receiver.Feed(multi[0].bytes), 1);
    EXPECT_EQ(receiver.Feed(single[0].bytes), 1);
    EXPECT_EQ(received.size(), 2u);
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    EXPECT_EQ(counters.chunksDuplicate, 3u);
    EXPECT_EQ(counters.incompleteMessages, 0u) << "a late chunk must not start a new message";
}

// In chunks of 64 bytes the three messages have 10, 5 and 4 chunks. Two of them come from bob and
// overlap, so the sender's name alone cannot tell messages apart.
TEST_F(CoreReassembly, InterleavedMessagesOfSeveralSenders) {
    SetChunkBytes(64);
    const std::string fromBob = Pattern(640, 1);
    const std::string fromCarol = Pattern(300, 2);
    const std::string fromBob2 = Pattern(200, 3);
    auto a = SendAs("bob", true, fromBob, "a");
    auto b = SendAs("carol", false, fromCarol, "b");
    auto c = SendAs("bob", false, fromBob2, "c");
    CoreMemoryEndPoint receiver(true);
    for (std::size_t i = 0; i < 10; ++i) {
        if (i < a.size()) receiver.Feed(a[i].bytes);
        // Carol's chunks are fed from last to first. The size test has to come first, since the
        // unsigned index would wrap round once i reaches b.size().
        if (i < b.size()) receiver.Feed(b[b.size() - 1 - i].bytes);
        if (i < c.size()) receiver.Feed(c[i].bytes);
    }
    ASSERT_EQ(received.size(), 3u);
    // The messages complete in the order c, b, a, at the fourth, fifth and tenth round. They are
    // matched by subject, so the test does not depend on that order.
    for (const CoreReceived& m : received) {
        if (m.subject == "a") {
            EXPECT_EQ(m.sender, "bob");
            EXPECT_TRUE(m.data == fromBob);
        } else if (m.subject == "b") {
            EXPECT_EQ(m.sender, "carol");
            EXPECT_TRUE(m.data == fromCarol);
        } else {
            EXPECT_EQ(m.subject, "c");
            EXPECT_TRUE(m.data == fromBob2);
        }
    }
}

TEST_F(CoreReassembly, OwnGroupMessageIsNotDeliveredButOwnPeerMessageIs) {
    SetChunkBytes(100);
    auto group = SendAs("alice", true, Pattern(250));
    auto direct = SendAs("alice", false, "to myself");
    CoreMemoryEndPoint receiver(true);
    // A group message comes back to its own sender. Its chunks are dropped before reassembly, so
    // they are counted but start no incomplete message, and the result 1 is not a failure.
    for (const auto& chunk : group) EXPECT_EQ(receiver.Feed(chunk.bytes), 1);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(QORP2PCoreCounters::Get().chunksOwnGroup, group.size());
    EXPECT_EQ(QORP2PCoreCounters::Get().incompleteMessages, 0u);

    // A message sent to a peer by name is not filtered, even when the sender is the receiver.
    receiver.Feed(direct[0].bytes);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, "to myself");

    // The same group message reaches another peer.
    Become("dave");
    // The same bytes now arrive in full at the same endpoint. The check goes by the peer name at
    // the time of arrival, and the earlier refusal did not mark these chunks as seen.
    for (const auto& chunk : group) receiver.Feed(chunk.bytes);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].sender, "alice");
    EXPECT_TRUE(received[1].toGroup);
}

TEST_F(CoreReassembly, NeverCompletedMessagesStayWithinTheCaps) {
    SetChunkBytes(1000);
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.chunkBytes = 1000;
    settings.maxIncompleteMessages = 8;
    settings.maxIncompleteBytes = 20'000;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));

    CoreMemoryEndPoint receiver(false);
    // Many small messages that lose their first chunk: the count cap holds.
    for (int i = 0; i < 50; ++i) {
        auto chunks = SendAs("bob", false, Pattern(1500, i));
        ASSERT_EQ(chunks.size(), 2u);
        // Only the second chunk is fed, so no message can complete. Eight messages of 1500 bytes
        // come to 12,000, below the byte cap, so here the count cap does the work: 50 started and
        // 8 kept leave 42 evicted.
        receiver.Feed(chunks[1].bytes);
        ASSERT_LE(QORP2PCoreCounters::Get().incompleteMessages, 8u);
    }
    EXPECT_EQ(QORP2PCoreCounters::Get().messagesEvicted, 42u);

    // Larger ones that lose their last chunk: the byte cap holds.
    for (int i = 0; i < 50; ++i) {
        auto chunks = SendAs("carol", false, Pattern(5000, i));
        // Four of the five chunks are fed, which leaves each message incomplete with 4000 bytes
        // received.
        for (std::size_t k = 0; k + 1 < chunks.size(); ++k) receiver.Feed(chunks[k].bytes);
        ASSERT_LE(QORP2PCoreCounters::Get().incompleteBytes, 20'000u);
    }
    // At 4000 received bytes each, at most five of these messages fit into 20,000. Of the 8 left
    // over from above and the 50 new ones at least 53 cannot be kept, so more than 40 further
    // evictions is a loose lower bound.
    EXPECT_GT(QORP2PCoreCounters::Get().messagesEvicted, 42u + 40u);
    EXPECT_TRUE(received.empty());

    // A message alone larger than the byte cap is evicted, never held whole.
    auto big = SendAs("bob", false, Pattern(30'000));
    const uint64_t evictedBefore = QORP2PCoreCounters::Get().messagesEvicted;
    // The cap is checked after each chunk and not just at the end, since the limit must hold at
    // every moment while the message comes in.
    for (const auto& chunk : big) {
        receiver.Feed(chunk.bytes);
        ASSERT_LE(QORP2PCoreCounters::Get().incompleteBytes, 20'000u);
    }
    EXPECT_GT(QORP2PCoreCounters::Get().messagesEvicted, evictedBefore);
    EXPECT_TRUE(received.empty());

    // Whole messages still go through.
    auto whole = SendAs("bob", false, Pattern(4000, 99));
    // 4000 bytes fit both caps. The evictions before must leave the reassembly able to make room
    // for a message that can complete.
    for (const auto& chunk : whole) receiver.Feed(chunk.bytes);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].data == Pattern(4000, 99));
}

TEST_F(CoreReassembly, IncompleteMessagesExpire) {
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.chunkBytes = 10;
    // One millisecond, so that the sleep of 20 below is well past it even with a coarse timer.
    settings.incompleteExpiryMs = 1;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    auto first = SendAs("bob", false, Pattern(30, 1));
    auto second = SendAs("bob", false, Pattern(30, 2));

    CoreMemoryEndPoint receiver(false);
    receiver.Feed(first[0].bytes);
    EXPECT_EQ(QORP2PCoreCounters::Get().incompleteMessages, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    receiver.Feed(second[0].bytes);  // the next chunk that arrives sweeps
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    EXPECT_EQ(counters.messagesExpired, 1u);
    // The one left is the second message, whose first chunk did the sweeping. A sweep has to spare
    // the message that the arriving chunk belongs to.
    EXPECT_EQ(counters.incompleteMessages, 1u);
}

// A message refused at a later chunk never gets it: it is dropped after its
// time-out with no chunk coming to sweep it, and counted.
TEST_F(CoreReassembly, IncompleteMessageIsFreedAfterItsTimeOutWithoutAnotherChunk) {
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.chunkBytes = 10;
    // Long enough for the first Run to come within the time-out, and short enough for the sleep of
    // 300 to pass it.
    settings.incompleteExpiryMs = 200;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    auto message = SendAs("bob", true, Pattern(30, 3));
    ASSERT_EQ(message.size(), 3u);

    CoreMemoryEndPoint receiver(false);
    receiver.Feed(message[0].bytes);
    receiver.Feed(message[1].bytes);
    // The count is taken before either Run, so an expiry by the first one would show in the
    // difference as well.
    const uint64_t expiredBefore = QORP2PCoreCounters::Get().messagesExpired;
    QORP2PIncompleteExpiry::Run();  // within the time-out: kept
    EXPECT_EQ(QORP2PCoreCounters::Get().incompleteMessages, 1u);
    // Counted from the last chunk fed, 300 ms is past the 200, so the message is due whether its
    // age runs from its first or its last chunk.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QORP2PIncompleteExpiry::Run();
    const QORP2PCoreCounters counters = QORP2PCoreCounters::Get();
    EXPECT_EQ(counters.incompleteMessages, 0u);
    EXPECT_EQ(counters.incompleteBytes, 0u);
    EXPECT_EQ(counters.messagesExpired, expiredBefore + 1);
}

TEST_F(CoreReassembly, SixteenMiBArriveIntact) {
    // Default chunk size; Transmit feeds Dispatch at once, as a loopback.
    const std::string data = Pattern(16u * 1024 * 1024, 5);
    CoreMemoryEndPoint endPoint(false);
    // Transmit calls Dispatch inside the send, so the whole message has been received and
    // delivered by the time SendToPeer returns.
    endPoint.loopback = true;
    ASSERT_EQ(endPoint.Open("127.0.0.1", 9), S_OK);
    QORUnicodeString subject("big");
    // The local peer is alice, so she sends to herself. That works for a message to a peer, while
    // a group message of her own would be dropped.
    QORP2PPeerInfo peer("alice");
    ASSERT_EQ(endPoint.SendToPeer(subject, "blob", const_cast<char*>(data.data()), int(data.size()),
                                  nullptr, &peer),
              S_OK);
    // The division has to come out even: if the default chunk size did not divide 16 MiB, there
    // would be one more chunk for the rest.
    EXPECT_EQ(endPoint.transmits, int(data.size() / QORP2PCoreSettings{}.chunkBytes));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data.size(), data.size());
    EXPECT_TRUE(received[0].data == data);

    // And in reverse order through the reassembly's holding path.
    received.clear();
    auto chunks = SendAs("bob", false, data);
    CoreMemoryEndPoint receiver(false);
    // Chunk 0 comes last, so all the other chunks have to be held until then. The default caps
    // must leave room for one message of this size.
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) receiver.Feed(it->bytes);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].data == data);
}

// With no handler set, the message is still joined, accepted with S_OK and counted as delivered,
// so that counter does not prove that a handler saw it.
TEST_F(CoreReassembly, NoHandlerDropsWholeMessagesQuietly) {
    QORP2PPeer::SetMessageHandler(nullptr);
    auto chunks = SendAs("bob", false, "lost to nobody");
    CoreMemoryEndPoint receiver(false);
    EXPECT_EQ(receiver.Feed(chunks[0].bytes), S_OK);
    EXPECT_EQ(QORP2PCoreCounters::Get().messagesDelivered, 1u);
}

}  // namespace
