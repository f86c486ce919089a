// Transmit and the two sends: the receiver URLs as requested, the names
// that need encoding, the bodies as posted, and the bad chunks refused.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/p2p/QORP2PFailure.h"
#include "platform/p2p/QORP2PHeader.h"
#include "platform/p2p/QORP2PPeerInfo.h"
#include "tests/endpoints/EndpointFixture.h"

namespace {

// Drives the peer and group HTTP endpoints against the fixture's test server and checks both sides
// of each post: the HRESULT returned and the requests recorded in server_. The peer endpoint
// appends the encoded recipient name to its receiver path, while the group endpoint posts to one
// fixed path. Failed posts also leave a line on stderr and a reason in QORP2PFailure, so tests
// capture or clear those just before the call they judge. The shared HTTP client and the core
// settings are set through static calls, and the tests change them before the sends that depend on
// them.
class EndpointTransmit : public EndpointFixture {};

// Letters, digits and "-._~" pass through; other bytes become % and two upper-case hex digits, so
// the two UTF-8 bytes of an accented letter give two escapes. Dots are escaped just when they are
// the whole segment, as "." or "..", since "..." and "a..b" have no meaning in a path.
TEST(EndpointEncoding, PathSegment) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"alice", "alice"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"a/b", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c"},
        {"100%", "100%25"},
        {"two words", "two%20words"},
        {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"a..b", "a..b"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"+&=;,", "%2B%26%3D%3B%2C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(QORP2PHTTPEndPoint::EncodePathSegment(c.text)), c.encoded) << c.text;
    }
    // Null is encoded like the empty string instead of being read.
    EXPECT_EQ(std::string(QORP2PHTTPEndPoint::EncodePathSegment(nullptr)), "");
}

TEST_F(EndpointTransmit, PeerReceiverUrlPerName) {
    PeerEndPoint peer = NewPeer();
    const struct {
        const char* name;
        // The target is compared as it stood on the request line, escapes included, so a server
        // that decoded it first would break this table.
        std::string path;
    } cases[] = {
        {"bob", kPeerPath + "/bob"},
        {"", kPeerPath},                // no trailing slash for an empty name
        {"..", kPeerPath + "/%2E%2E"},  // a dot-segment the client would fold away
        {".", kPeerPath + "/%2E"},
        {"a/../../msgreceiver/group", kPeerPath + "/a%2F..%2F..%2Fmsgreceiver%2Fgroup"},
        {"q?x=1#frag", kPeerPath + "/q%3Fx%3D1%23frag"},
        {"50% off", kPeerPath + "/50%25%20off"},
        {"line\r\nX-Injected: 1", kPeerPath + "/line%0D%0AX-Injected%3A%201"},
        {"J\xC3\xBCrgen \xE2\x82\xAC", kPeerPath + "/J%C3%BCrgen%20%E2%82%AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps recording across the loop, so without this the count of one below would
        // hold for the first name only.
        server_->ClearRequests();
        QORUnicodeString name(c.name);
        char chunk[] = "chunk";
        // Length 5 leaves out the array's closing NUL, and the body check below shows that the
        // given length decides what is posted.
        EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 5, nullptr, &name), S_OK);
        const std::vector<QORTestHttpRequest> requests = server_->Requests();
        // An ASSERT, because requests[0] would be out of bounds if nothing had arrived.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.path);
        EXPECT_EQ(requests[0].body, "chunk");
    }
}

// The group endpoint ignores any destination: always the group receiver.
TEST_F(EndpointTransmit, GroupReceiverUrlIgnoresTheDestination) {
    GroupEndPoint group = NewGroup();
    QORUnicodeString bob("bob");
    QORP2PEndPointInfo where;
    char chunk[] = "one";
    // This call passes a non-zero second argument, an endpoint info and a name, the next one zero
    // and nulls; both must reach the same path with the same body.
    EXPECT_EQ(group->Transmit(nullptr, 3, chunk, 3, &where, &bob), S_OK);
    EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 3, nullptr, nullptr), S_OK);
    const std::vector<QORTestHttpRequest> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const QORTestHttpRequest& r : requests) {
        EXPECT_EQ(r.target, kGroupPath);
        EXPECT_EQ(r.body, "one");
    }
}

TEST_F(EndpointTransmit, BodiesArePostedByteForByte) {
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    QORUnicodeString bob("bob");
    std::string binary;
    // Because 31 is odd, 256 consecutive values of i give 256 different bytes, NUL among them; i =
    // 9, for example, gives 279 % 256 = 23. The 70000 bytes are also more than a 16-bit length
    // could hold.
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 31 % 256);
    // A valid pointer with length 0 is an empty chunk, not a refused one. The 'x' would turn up in
    // the body if the length were ignored.
    char empty[1] = {'x'};
    EXPECT_EQ(group->Transmit(nullptr, 0, binary.data(), int(binary.size()), nullptr, nullptr),
              S_OK);
    EXPECT_EQ(peer->Transmit(nullptr, 0, binary.data(), int(binary.size()), nullptr, &bob), S_OK);
    EXPECT_EQ(group->Transmit(nullptr, 0, empty, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(peer->Transmit(nullptr, 0, empty, 0, nullptr, &bob), S_OK);
    const std::vector<QORTestHttpRequest> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    // Requests are indexed in call order: the two binary posts first, group then peer, and the two
    // empty ones after them.
    EXPECT_EQ(requests[0].body, binary);
    EXPECT_EQ(requests[1].body, binary);
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(requests[2].target, kGroupPath);
    EXPECT_EQ(requests[3].body, "");
    EXPECT_EQ(requests[3].target, kPeerPath + "/bob");
}

// Refused before any request: null data, a null name (peer), a negative
// length (which, widened, would make the client read far past the chunk).
TEST_F(EndpointTransmit, BadChunksAreRefusedWithoutPosting) {
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    QORUnicodeString bob("bob");
    char chunk[] = "data";
    // Refused arguments leave stderr empty, unlike a post that was tried and failed, which prints
    // a line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(group->Transmit(nullptr, 0, nullptr, 4, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(peer->Transmit(nullptr, 0, nullptr, 4, nullptr, &bob), E_FAIL);
    EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr), E_FAIL);
    // INT_MIN has no positive counterpart in int, so a check that negated the length would go
    // wrong on it while still passing for -1 and -4.
    for (int length : {-1, -4, INT_MIN}) {
        EXPECT_EQ(group->Transmit(nullptr, 0, chunk, length, nullptr, nullptr), E_FAIL) << length;
        EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, length, nullptr, &bob), E_FAIL) << length;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server_->RequestCount(), 0u);
}

// A send with no client to post through is a failure, not a silent success.
TEST_F(EndpointTransmit, NoSharedClientFailsTheSend) {
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    // The endpoints exist already when the client is taken away, so the lack of one has to be
    // noticed at the time of the send.
    QORP2PHTTPEndPoint::SetSharedHttpClientForTests(nullptr);
    QORUnicodeString bob("bob");
    char chunk[] = "data";
    EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 4, nullptr, &bob), E_FAIL);
    EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(server_->RequestCount(), 0u);
}

// Only status 200 counts as delivered. Even 201 and 204, which HTTP calls successes, make Transmit
// return E_FAIL.
TEST_F(EndpointTransmit, PostResults) {
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    QORUnicodeString bob("bob");
    char chunk[] = "data";
    for (int status : {201, 204, 400, 413, 500, 503}) {
        SCOPED_TRACE(status);
        server_->SetAnswer(kGroupPath, QORTestHttpAnswer::Status(status));
        server_->SetAnswer(kPeerPath + "/bob", QORTestHttpAnswer::Status(status));
        // Captured afresh for each status, so the expected text is exactly two lines, one from the
        // group endpoint and one from the peer.
        testing::internal::CaptureStderr();
        EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 4, nullptr, &bob), E_FAIL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Post request failed\nPost request failed\n");
    }
    // The body of a 200 answer has no influence on the result: the group gets one and the peer
    // gets none, and both return S_OK.
    server_->SetAnswer(kGroupPath, QORTestHttpAnswer::Ok("ignored"));
    server_->SetAnswer(kPeerPath + "/bob", QORTestHttpAnswer::Ok());
    testing::internal::CaptureStderr();
    EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr), S_OK);
    EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 4, nullptr, &bob), S_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // No answer at all.
    server_->Stop();
    testing::internal::CaptureStderr();
    EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Post request failed\n");
}

// A chunk that cannot be posted for want of memory fails like any other
// post, line included; only its reason says what happened.
TEST_F(EndpointTransmit, PostShortOfMemoryFailsWithTheLineAndSaysSo) {
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    // Opened first: the sends take the chunks' origin from the address record.
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_EQ(OpenCapturing(*peer).result, S_OK);
    // Forgets whatever opening the endpoints sent, so the zero count at the end speaks of the four
    // sends alone.
    server_->ClearRequests();
    // Swapped in after both opens succeeded, so the shortage meets only the sends. The test keeps
    // no pointer to the new client and does not delete it.
    QORP2PHTTPEndPoint::SetSharedHttpClientForTests(new OutOfMemoryClient());
    QORUnicodeString bob("bob");
    QORUnicodeString subject("hello");
    QORP2PPeerInfo bobInfo("bob");
    char chunk[] = "data";
    // Wrapped as functions so that the loop can clear the failure and start the capture right
    // before each send runs.
    const std::function<HRESULT()> sends[] = {
        [&] { return group->Transmit(nullptr, 0, chunk, 4, nullptr, nullptr); },
        [&] { return peer->Transmit(nullptr, 0, chunk, 4, nullptr, &bob); },
        [&] { return group->SendToGroup(subject, "text", chunk, 4); },
        [&] { return peer->SendToPeer(subject, "text", chunk, 4, nullptr, &bobInfo); },
    };
    for (std::size_t i = 0; i < std::size(sends); ++i) {
        SCOPED_TRACE(i);
        // Drops the reason left by an earlier send; otherwise Take could return that one and hide
        // a send that recorded nothing.
        QORP2PFailure::Clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(sends[i](), E_FAIL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kPostFailedLine);
        EXPECT_EQ(QORP2PFailure::Take(), "out of memory for the request that posts a chunk");
    }
    EXPECT_EQ(CountTo(kGroupPath) + CountTo(kPeerPath + "/bob"), 0u);
}

// The two sends go through the core's splitting: every chunk to the
// sending endpoint's receiver.
TEST_F(EndpointTransmit, SendsPostEveryChunkToTheirReceiver) {
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    // The message of 3500 bytes then needs four chunks, since three of 1000 would hold only 3000.
    // That is the 4 expected at both receivers.
    settings.chunkBytes = 1000;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_EQ(OpenCapturing(*peer).result, S_OK);

    std::string message(3500, 'm');
    QORUnicodeString subject("hello");
    // The blank and the slash show that SendToPeer encodes the name as Transmit does: "b o/b" must
    // arrive as "b%20o%2Fb".
    QORP2PPeerInfo bob("b o/b");
    EXPECT_EQ(group->SendToGroup(subject, "text", message.data(), int(message.size())), S_OK);
    EXPECT_EQ(peer->SendToPeer(subject, "text", message.data(), int(message.size()), nullptr, &bob),
              S_OK);
    EXPECT_EQ(CountTo(kGroupPath), 4u);
    EXPECT_EQ(CountTo(kPeerPath + "/b%20o%2Fb"), 4u);
    server_->SetAnswer(kGroupPath, QORTestHttpAnswer::Status(503));
    testing::internal::CaptureStderr();
    EXPECT_EQ(group->SendToGroup(subject, "text", message.data(), int(message.size())), E_FAIL);
    // One line for a message of four chunks: the send gives up at the first chunk that fails
    // instead of trying the others.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Post request failed\n");
}

}  // namespace
