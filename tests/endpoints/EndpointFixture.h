// EndpointFixture.h - a test server on loopback, a local peer configured on
// its URL, and the helpers the endpoint suites share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "endpoints/QORP2PHTTPEndPoint.h"
#include "endpoints/QORP2PHTTPMultiCastEndPoint.h"
#include "endpoints/QORP2PHTTPUniCastEndPoint.h"
#include "platform/http/QORHttpClient.h"
#include "platform/p2p/QORP2PCoreCounters.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/runtime/QORBaseUnknown.h"
#include "platform/threads/QORMainLoop.h"
#include "tests/support/QORTestHttpServer.h"

using namespace std::chrono_literals;

// Endpoints are counted objects: the last Release destroys them.
struct ReleaseObject {
    void operator()(QORBaseUnknown* object) const {
        if (object) object->Release();
    }
};
using GroupEndPoint = std::unique_ptr<QORP2PHTTPMultiCastEndPoint, ReleaseObject>;
using PeerEndPoint = std::unique_ptr<QORP2PHTTPUniCastEndPoint, ReleaseObject>;

inline GroupEndPoint NewGroup() { return GroupEndPoint(new QORP2PHTTPMultiCastEndPoint()); }
inline PeerEndPoint NewPeer() { return PeerEndPoint(new QORP2PHTTPUniCastEndPoint()); }

// The dispatcher path the local peer is configured with, and the paths the
// endpoints then ask for.
inline const std::string kProbePath = "/p2p/msgdispatcher";
inline const std::string kGroupPath = "/p2p/msgreceiver/group";
inline const std::string kPeerPath = "/p2p/msgreceiver/peer";
inline const std::string kAlicePoll = "/p2p/msgdispatcher/alice";

// How long the test server holds each poll before it answers empty: short,
// so teardown never waits long, long enough that the polling thread does
// not spin.
constexpr auto kPollHold = 20ms;
// Bound for anything the tests wait for.
constexpr auto kWait = 10s;

class EndpointFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        StartServer(QORTestHttpServer::Options());
        ConfigurePeer("alice", kAlicePoll);
    }

    void TearDown() override {
        // The pollers hand their commands to the main loop for destruction.
        QORMainLoop::RunPending();
        if (server_) server_->Stop();
        QORP2PPeer::SetMessageHandler(nullptr);
        QORP2PPeer::Reset();
        QORP2PCoreSettings::Restore();
        EXPECT_EQ(QORP2PHTTPEndPoint::GetLiveEndPointCount(), 0);
        EXPECT_EQ(QORP2PHTTPEndPoint::GetSharedHttpClient(), nullptr);
        EXPECT_EQ(QORP2PHTTPEndPoint::GetPollingStarted(), 0);
    }

    void StartServer(QORTestHttpServer::Options options) {
        if (server_) server_->Stop();
        server_ = std::make_unique<QORTestHttpServer>(std::move(options));
        ASSERT_TRUE(server_->Start()) << server_->LastError();
    }

    // Makes `name` the local peer, on the test server's URL + "/p2p", and
    // lets the server hold its polls (at `pollPath`) briefly.
    void ConfigurePeer(const char* name, const std::string& pollPath,
                       const std::string& baseUrl = {}) {
        std::string error;
        const std::string url = (baseUrl.empty() ? server_->BaseUrl() : baseUrl) + "/p2p";
        ASSERT_TRUE(QORP2PPeer::Configure(name, url.c_str(), &error)) << error;
        server_->SetAnswer(pollPath, QORTestHttpAnswer::Ok().Delay(kPollHold));
    }

    static QORBaseUnknown* Publisher() { return QORP2PPeer::GetLocalPeer()->GetPublisher(); }

    size_t CountTo(const std::string& path) const { return server_->RequestsTo(path).size(); }

    std::unique_ptr<QORTestHttpServer> server_;
};

// What one Open returned and wrote. The two streams are captured only
// during the call, so that a failing assertion's message is never swallowed.
struct OpenOutcome {
    HRESULT result;
    std::string out;
    std::string err;
};
inline OpenOutcome OpenCapturing(QORP2PEndPoint& endPoint, const char* address = nullptr,
                                 int port = 0) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    OpenOutcome outcome;
    outcome.result = endPoint.Open(address, port);
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

inline const std::string kPollingLine = "Initializing pooling for peer <alice>\n";
inline const std::string kProbeFailedLine = "## Connection to server failed\n";
inline const std::string kPostFailedLine = "Post request failed\n";

// A client whose every Post answers what the real one answers when memory
// runs out for the request or its answer; nothing reaches the server.
class OutOfMemoryClient : public QORHttpClient {
  public:
    OutOfMemoryClient() : QORHttpClient(nullptr, 1, 1) {}
    int Post(const char*, int, const char*, unsigned long long, tagTypeFormat, int*, char**,
             int*) override {
        return QORHttpError_OutOfMemory;
    }
    int PostRetried(const char*, const char*, const char*, unsigned long long, int*, char**,
                    int*) override {
        return QORHttpError_OutOfMemory;
    }
};

// A port on 127.0.0.1 where nothing listens (a server bound it, then left).
inline uint16_t RefusingPort() {
    QORTestHttpServer gone;
    if (!gone.Start()) return 0;
    const uint16_t port = gone.Port();
    gone.Stop();
    return port;
}
