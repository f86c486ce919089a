// Connecting to the dispatcher: the base URL, the probe and its results, the
// once-per-process subscription and polling, and what teardown leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"
#include "platform/p2p/QORP2PFailure.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/threads/QORCallbacks.h"
#include "receive/QORP2PHTTPPoller.h"
#include "receive/QORP2PReceiveDataNotif.h"
#include "tests/endpoints/EndpointFixture.h"
#include "tests/support/QORTestCertificates.h"

namespace {

class EndpointConnect : public EndpointFixture {};

// A client that answers 200 where the real one answers 0: the other
// success code of the contract, which no real client produces.
class Status200Client : public QORHttpClient {
  public:
    Status200Client() : QORHttpClient(nullptr, 1, 1) {}
    int Post(const char* url, int reserved, const char* data, unsigned long long size,
             tagTypeFormat format, int* httpStatus, char** answer, int* answerLength) override {
        const int result = QORHttpClient::Post(url, reserved, data, size, format, httpStatus,
                                               answer, answerLength);
        return result == 0 ? 200 : result;
    }
};

TEST_F(EndpointConnect, BaseUrlAndProbeAndPollUrlsAreAsComposed) {
    GroupEndPoint group = NewGroup();
    EXPECT_EQ(std::string(group->GetBaseURL()), server_->BaseUrl() + "/p2p");

    const OpenOutcome opened = OpenCapturing(*group);
    EXPECT_EQ(opened.result, S_OK);
    EXPECT_EQ(opened.out, kPollingLine);
    EXPECT_EQ(opened.err, "");

    ASSERT_TRUE(server_->WaitForRequestsTo(kAlicePoll, 1, kWait));
    const std::vector<QORTestHttpRequest> probes = server_->RequestsTo(kProbePath);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "POST");
    EXPECT_EQ(probes[0].target, kProbePath);
    EXPECT_EQ(probes[0].body, "");
    const QORTestHttpRequest poll = server_->RequestsTo(kAlicePoll).at(0);
    EXPECT_EQ(poll.method, "POST");
    EXPECT_EQ(poll.target, kAlicePoll);
    EXPECT_EQ(poll.body, "");
    EXPECT_TRUE(group->IsPolling());
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 1);
}

// With the secure flag the base URL is https, and every request goes over
// TLS to a dispatcher with a private CA.
TEST_F(EndpointConnect, HttpsBaseUrlWithPrivateCa) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs the TLS test server, which the Windows build has not; the client's "
                    "HTTPS cases run against the native partner (HttpClientTlsPartnerTest)";
#endif
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    StartServer(QORTestHttpServer::Options::Tls(certs.serverCert, certs.serverKey));
    ConfigurePeer("alice", kAlicePoll);
    QORHttpSettings settings = QORHttpSettings::Get();
    settings.caFile = certs.caFile;
    std::string error;
    ASSERT_TRUE(QORHttpSettings::Set(settings, &error)) << error;
    struct RestoreSettings {
        ~RestoreSettings() { QORHttpSettings::Reset(); }
    } restore;

    GroupEndPoint group = NewGroup();
    PeerEndPoint peer = NewPeer();
    ASSERT_EQ(server_->BaseUrl().rfind("https://", 0), 0u);
    EXPECT_EQ(std::string(group->GetBaseURL()), server_->BaseUrl() + "/p2p");
    EXPECT_EQ(OpenCapturing(*group).result, S_OK);
    char chunk[] = "secret";
    QORUnicodeString bob("bob");
    EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 6, nullptr, nullptr), S_OK);
    EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 6, nullptr, &bob), S_OK);
    ASSERT_TRUE(server_->WaitForRequestsTo(kAlicePoll, 1, kWait));
    EXPECT_EQ(CountTo(kProbePath), 1u);
    EXPECT_EQ(server_->RequestsTo(kGroupPath).at(0).body, "secret");
    EXPECT_EQ(server_->RequestsTo(kPeerPath + "/bob").at(0).body, "secret");
    EXPECT_EQ(server_->HandshakeFailures(), 0u);
    group.reset();
    peer.reset();

    // Without the private CA the probe is refused like any dead dispatcher.
    QORHttpSettings::Reset();
    GroupEndPoint untrusting = NewGroup();
    const OpenOutcome refused = OpenCapturing(*untrusting);
    EXPECT_EQ(refused.result, E_FAIL);
    EXPECT_EQ(refused.err, kProbeFailedLine);
}

// The name is one path segment of the poll URL whatever it holds.
TEST_F(EndpointConnect, PollUrlEncodesTheLocalPeerName) {
    const std::string pollPath =
        "/p2p/msgdispatcher/a%2Fb%3Fc%23d%25e%20f%0D%0AX%3A%20y%C3%A9-._~Z9";
    ConfigurePeer("a/b?c#d%e f\r\nX: y\xC3\xA9-._~Z9", pollPath);
    GroupEndPoint group = NewGroup();
    EXPECT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_TRUE(server_->WaitForRequestsTo(pollPath, 1, kWait));
    EXPECT_EQ(server_->RequestsTo(pollPath).at(0).target, pollPath);
}

// 0 (HTTP 200) and 200 are the two successes; every other answer, other
// 2xx ones included, and no answer at all fail with the line on stderr.
TEST_F(EndpointConnect, ProbeResults) {
    GroupEndPoint group = NewGroup();
    for (int status : {201, 204, 500, 404}) {
        SCOPED_TRACE(status);
        server_->SetAnswer(kProbePath, QORTestHttpAnswer::Status(status));
        const OpenOutcome opened = OpenCapturing(*group);
        EXPECT_EQ(opened.result, E_FAIL);
        EXPECT_EQ(opened.err, kProbeFailedLine);
        EXPECT_EQ(opened.out, "");
        EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
        EXPECT_EQ(group->GetReceiveCookie(), 0);
        EXPECT_EQ(QORCountCallbacks(Publisher()), 0);
    }
    EXPECT_EQ(CountTo(kProbePath), 4u);  // each failed Open probes again
    EXPECT_EQ(CountTo(kAlicePoll), 0u);

    // Refused: an endpoint composed on a port where nothing listens.
    const uint16_t deadPort = RefusingPort();
    ASSERT_NE(deadPort, 0);
    ConfigurePeer("alice", kAlicePoll, "http://127.0.0.1:" + std::to_string(deadPort));
    {
        GroupEndPoint refused = NewGroup();
        const OpenOutcome opened = OpenCapturing(*refused);
        EXPECT_EQ(opened.result, E_FAIL);
        EXPECT_EQ(opened.err, kProbeFailedLine);
        EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
    }

    // The first endpoint still has the test server's base URL.
    server_->SetAnswer(kProbePath, QORTestHttpAnswer::Ok());
    const OpenOutcome opened = OpenCapturing(*group);
    EXPECT_EQ(opened.result, S_OK);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.out, kPollingLine);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 1);
}

TEST_F(EndpointConnect, ProbeResult200IsSuccess) {
    PeerEndPoint peer = NewPeer();
    QORP2PHTTPEndPoint::SetSharedHttpClientForTests(new Status200Client());
    const OpenOutcome opened = OpenCapturing(*peer, "127.0.0.1", 4000);
    EXPECT_EQ(opened.result, S_OK);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.out, kPollingLine);
    EXPECT_EQ(CountTo(kProbePath), 1u);
    EXPECT_TRUE(peer->IsPolling());
}

// Whichever endpoint connects first probes, subscribes and polls; the other
// answers 0 without a request.
TEST_F(EndpointConnect, OneProbeAndOneSubscriptionPerProcess) {
    for (bool groupFirst : {true, false}) {
        SCOPED_TRACE(groupFirst ? "group first" : "peer first");
        server_->ClearRequests();
        GroupEndPoint group = NewGroup();
        PeerEndPoint peer = NewPeer();
        QORP2PHTTPEndPoint* first = groupFirst ? static_cast<QORP2PHTTPEndPoint*>(group.get())
                                               : static_cast<QORP2PHTTPEndPoint*>(peer.get());
        QORP2PHTTPEndPoint* second = groupFirst ? static_cast<QORP2PHTTPEndPoint*>(peer.get())
                                                : static_cast<QORP2PHTTPEndPoint*>(group.get());
        const OpenOutcome firstOpened = OpenCapturing(*first);
        const OpenOutcome secondOpened = OpenCapturing(*second);
        EXPECT_EQ(firstOpened.result, S_OK);
        EXPECT_EQ(firstOpened.out, kPollingLine);
        EXPECT_EQ(secondOpened.result, S_OK);
        EXPECT_EQ(secondOpened.out, "");
        EXPECT_EQ(CountTo(kProbePath), 1u);
        EXPECT_EQ(QORCountCallbacks(Publisher()), 1);
        EXPECT_NE(first->GetReceiveCookie(), 0);
        EXPECT_EQ(second->GetReceiveCookie(), 0);
        EXPECT_TRUE(first->GetPoller()->IsPolling());
        EXPECT_FALSE(second->GetPoller()->IsPolling());

        // A second Open of the polling endpoint neither probes nor
        // subscribes nor starts again.
        EXPECT_EQ(first->Open(nullptr, 0), S_OK);
        EXPECT_EQ(CountTo(kProbePath), 1u);
        EXPECT_EQ(QORCountCallbacks(Publisher()), 1);
        group.reset();
        peer.reset();
        QORMainLoop::RunPending();
        EXPECT_EQ(QORCountCallbacks(Publisher()), 0);
    }
}

TEST_F(EndpointConnect, WithoutLocalPeerBaseUrlStaysEmptyAndOpenFails) {
    QORP2PPeer::Reset();
    GroupEndPoint group = NewGroup();
    EXPECT_EQ(std::string(group->GetBaseURL()), "");
    EXPECT_EQ(group->GetDispatcherPort(), 80);
    const OpenOutcome opened = OpenCapturing(*group);
    EXPECT_EQ(opened.result, E_FAIL);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(server_->RequestCount(), 0u);
}

// The shared client is missing only when something dropped it; Open then
// makes it rather than fail.
TEST_F(EndpointConnect, ConnectMakesTheSharedClientWhenMissing) {
    GroupEndPoint group = NewGroup();
    QORP2PHTTPEndPoint::SetSharedHttpClientForTests(nullptr);
    EXPECT_EQ(OpenCapturing(*group).result, S_OK);
    EXPECT_NE(QORP2PHTTPEndPoint::GetSharedHttpClient(), nullptr);
    EXPECT_EQ(CountTo(kProbePath), 1u);
}

// A poller that cannot start must not count as polling: the next Open tries
// again instead of leaving the process deaf.
TEST_F(EndpointConnect, PollerThatCannotStartIsNotMarkedAsPolling) {
    GroupEndPoint group = NewGroup();
    // A first Open that fails at the probe makes the core's address record,
    // so that the seam below hits the poller's start and nothing before it.
    server_->SetAnswer(kProbePath, QORTestHttpAnswer::Status(500));
    EXPECT_EQ(OpenCapturing(*group).result, E_FAIL);
    server_->SetAnswer(kProbePath, QORTestHttpAnswer::Ok());
    server_->ClearRequests();
    // The notification's description is made on first use, through the
    // same seam; made here, it is not what fails below.
    ASSERT_NE(QORP2PReceiveDataNotif::ClassMetaObject(), nullptr);
    OpenOutcome opened;
    QORP2PFailure::Clear();
    {
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAll();
        opened = OpenCapturing(*group);
    }
    EXPECT_EQ(opened.result, E_FAIL);
    // Said as what it is, so that the host does not blame the dispatcher.
    EXPECT_EQ(QORP2PFailure::Take(), "out of memory for the receive queue");
    // The probe got through: it is the start that failed.
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(CountTo(kProbePath), 1u);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
    EXPECT_EQ(group->GetReceiveCookie(), 0);
    EXPECT_EQ(QORCountCallbacks(Publisher()), 0);
    EXPECT_FALSE(group->GetPoller()->IsPolling());

    EXPECT_EQ(OpenCapturing(*group).result, S_OK);
    EXPECT_TRUE(group->IsPolling());
    EXPECT_EQ(QORCountCallbacks(Publisher()), 1);
}

// A probe that cannot be posted for want of memory fails like any other
// probe, line included; only its reason says what happened.
TEST_F(EndpointConnect, ProbeShortOfMemoryFailsWithTheLineAndSaysSo) {
    GroupEndPoint group = NewGroup();
    QORP2PHTTPEndPoint::SetSharedHttpClientForTests(new OutOfMemoryClient());
    QORP2PFailure::Clear();
    const OpenOutcome opened = OpenCapturing(*group);
    EXPECT_EQ(opened.result, E_FAIL);
    EXPECT_EQ(opened.err, kProbeFailedLine);
    EXPECT_EQ(opened.out, "");
    const std::string why = QORP2PFailure::Take();
    EXPECT_EQ(why, "out of memory for the probe request");
    EXPECT_TRUE(QORP2PFailure::IsOutOfMemory(why));
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
    EXPECT_EQ(group->GetReceiveCookie(), 0);
    EXPECT_FALSE(group->GetPoller()->IsPolling());
    EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(EndpointConnect, TeardownOfTheOnlyEndpointStopsEverything) {
    GroupEndPoint group = NewGroup();
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    ASSERT_TRUE(server_->WaitForRequestsTo(kAlicePoll, 1, kWait));
    group.reset();  // returns once the polling thread has ended
    EXPECT_EQ(QORP2PHTTPEndPoint::GetLiveEndPointCount(), 0);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetSharedHttpClient(), nullptr);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
    EXPECT_EQ(QORCountCallbacks(Publisher()), 0);
    const size_t polls = CountTo(kAlicePoll);
    QORMainLoop::RunFor(100);
    EXPECT_EQ(CountTo(kAlicePoll), polls);
}

// Destroying the endpoint that does not poll leaves the other's polling and
// client alone: its sends still post, and a new endpoint's Open starts no
// second poller.
TEST_F(EndpointConnect, DestroyingTheNonPollingEndpointKeepsPollingAndSends) {
    GroupEndPoint group = NewGroup();
    ASSERT_EQ(OpenCapturing(*group).result, S_OK);
    {
        PeerEndPoint peer = NewPeer();
        ASSERT_EQ(peer->Open(nullptr, 0), S_OK);
    }
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 1);
    EXPECT_TRUE(group->IsPolling());
    ASSERT_NE(QORP2PHTTPEndPoint::GetSharedHttpClient(), nullptr);

    char chunk[] = "still here";
    EXPECT_EQ(group->Transmit(nullptr, 0, chunk, 10, nullptr, nullptr), S_OK);
    ASSERT_EQ(CountTo(kGroupPath), 1u);
    EXPECT_EQ(server_->RequestsTo(kGroupPath)[0].body, "still here");

    PeerEndPoint again = NewPeer();
    const OpenOutcome opened = OpenCapturing(*again);
    EXPECT_EQ(opened.result, S_OK);
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(CountTo(kProbePath), 1u);
    EXPECT_FALSE(again->GetPoller()->IsPolling());
    EXPECT_EQ(QORCountCallbacks(Publisher()), 1);
}

// Destroying the polling endpoint ends polling; the survivor's sends still
// post, and its next Open takes the polling over.
TEST_F(EndpointConnect, DestroyingThePollingEndpointKeepsTheSurvivorsSends) {
    PeerEndPoint peer = NewPeer();
    {
        GroupEndPoint group = NewGroup();
        ASSERT_EQ(OpenCapturing(*group).result, S_OK);
        ASSERT_EQ(peer->Open(nullptr, 0), S_OK);
        EXPECT_FALSE(peer->IsPolling());
    }
    EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
    EXPECT_EQ(QORCountCallbacks(Publisher()), 0);
    ASSERT_NE(QORP2PHTTPEndPoint::GetSharedHttpClient(), nullptr);

    char chunk[] = "to bob";
    QORUnicodeString bob("bob");
    EXPECT_EQ(peer->Transmit(nullptr, 0, chunk, 6, nullptr, &bob), S_OK);
    ASSERT_EQ(CountTo(kPeerPath + "/bob"), 1u);
    EXPECT_EQ(server_->RequestsTo(kPeerPath + "/bob")[0].body, "to bob");

    const OpenOutcome opened = OpenCapturing(*peer);
    EXPECT_EQ(opened.result, S_OK);
    EXPECT_EQ(opened.out, kPollingLine);
    EXPECT_EQ(CountTo(kProbePath), 2u);
    EXPECT_TRUE(peer->IsPolling());
    EXPECT_EQ(QORCountCallbacks(Publisher()), 1);
}

}  // namespace
