// CoreTestSupport.h - an in-memory endpoint and a fixture for the core's
// tests.
//
// CoreMemoryEndPoint keeps every chunk that SplitAndSend hands to Transmit;
// the test then feeds chunks back to Dispatch in any order, as often as it
// likes, or corrupted. Every fed chunk sits in its own heap block of exactly
// its size, so that a read past its end shows under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/p2p/QORP2PCoreCounters.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PEndPoint.h"
#include "platform/p2p/QORP2PPeer.h"

// One Transmit call, as the endpoint saw it.
struct CoreSentChunk {
    std::vector<char> bytes;
    int index = 0;
    QORP2PHeader* header = nullptr;
    QORP2PEndPointInfo* endPoint = nullptr;
    QORUnicodeString* peerName = nullptr;
};

class CoreMemoryEndPoint : public QORP2PEndPoint {
  public:
    explicit CoreMemoryEndPoint(bool group) : group_(group) {}

    HRESULT Open(const char* address, int port) override {
        const long initialized = Initialize();
        if (initialized < 0) return initialized;
        std::free(AddressText);
        AddressText = _strdup(address ? address : "127.0.0.1");
        Port = port;
        EndPointAdrs->length = 8;
        EndPointAdrs->kind = group_ ? 2 : 1;
        EndPointAdrs->port = htons(static_cast<unsigned short>(port));
        EndPointAdrs->address = inet_addr(AddressText);
        return S_OK;
    }
    HRESULT CheckGroupMode() override { return group_ ? 0 : -1; }
    HRESULT CheckPeerMode() override { return group_ ? -1 : 0; }
    HRESULT SendToGroup(QORUnicodeString& subject, const char* type, char* data,
                        int length) override {
        return group_ ? SplitAndSend(subject, type, data, length, nullptr, nullptr) : E_FAIL;
    }
    HRESULT SendToPeer(QORUnicodeString& subject, const char* type, char* data, int length,
                       QORP2PEndPointInfo* endPoint, QORP2PPeerInfo* peer) override {
        return group_ ? E_FAIL : SplitAndSend(subject, type, data, length, endPoint, peer);
    }
    HRESULT AuxiliaryHook() override { return 0; }
    HRESULT Transmit(QORP2PHeader* header, int index, char* chunk, int chunkLength,
                     QORP2PEndPointInfo* endPoint, QORUnicodeString* peerName) override {
        if (failAt >= 0 && index == failAt) return failWith;
        CoreSentChunk sent;
        sent.bytes.assign(chunk, chunk + chunkLength);
        sent.index = index;
        sent.header = header;
        sent.endPoint = endPoint;
        sent.peerName = peerName;
        if (loopback) {
            Feed(sent.bytes);
        } else {
            chunks.push_back(std::move(sent));
        }
        ++transmits;
        return S_OK;
    }
    HRESULT InitHeader(QORUnicodeString& subject, const char* type, char* data, int length,
                       QORP2PHeader* header) override {
        ++initHeaders;
        if (initHeaderResult != S_OK) return initHeaderResult;
        return header->Initialize(subject, type, EndPointAdrs ? EndPointAdrs->address : 0,
                                  EndPointAdrs ? EndPointAdrs->port : 0, data, length,
                                  group_ ? 1 : 0);
    }

    // Dispatch on a private exact-size copy of `bytes`.
    long Feed(const std::vector<char>& bytes) { return FeedRaw(bytes.data(), bytes.size()); }
    long FeedRaw(const char* bytes, std::size_t length) {
        std::unique_ptr<char[]> block(length ? new char[length] : nullptr);
        if (length) std::memcpy(block.get(), bytes, length);
        char* payload = block.get();
        const char* before = payload;
        const long result = Dispatch(payload, static_cast<int>(length));
        EXPECT_EQ(payload, before) << "Dispatch replaced the payload pointer";
        return result;
    }
    // Dispatch as the transport calls it, with any pointer and length.
    long DispatchAs(char*& payload, int length) { return Dispatch(payload, length); }

    std::vector<CoreSentChunk> chunks;
    int transmits = 0;
    int initHeaders = 0;
    bool loopback = false;  // Transmit feeds Dispatch at once
    int failAt = -1;        // Transmit of this index fails
    HRESULT failWith = E_FAIL;
    HRESULT initHeaderResult = S_OK;

  private:
    bool group_;
};

// One delivered message, copied out of the handler's call.
struct CoreReceived {
    std::string sender;
    bool toGroup = false;
    std::string subject;
    std::string type;
    std::string data;
};

// Resets the local peer, the core's settings and counters, configures the
// local peer as "alice" and records what the handler gets.
class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        QORP2PPeer::Reset();
        QORP2PCoreSettings::Restore();
        Become("alice");
        QORP2PPeer::SetMessageHandler([this](const QORP2PReceivedMessage& m) {
            received.push_back(
                {m.sender, m.toGroup, m.subject, m.type, std::string(m.data, m.length)});
        });
    }
    void TearDown() override {
        QORP2PPeer::Reset();
        QORP2PCoreSettings::Restore();
    }

    // Renames the local peer: a test sends as one peer and receives as
    // another in the same process.
    static void Become(const char* name) {
        std::string error;
        ASSERT_TRUE(QORP2PPeer::Configure(name, "http://127.0.0.1:8080/p2p", &error)) << error;
    }

    static void SetChunkBytes(uint32_t bytes) {
        QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
        settings.chunkBytes = bytes;
        std::string error;
        ASSERT_TRUE(QORP2PCoreSettings::Set(settings, &error)) << error;
    }

    // Sends `data` from peer `from` (to the group, or to "alice") and
    // returns the chunks; the local peer is "alice" again afterwards.
    std::vector<CoreSentChunk> SendAs(const char* from, bool group, const std::string& data,
                                      const char* subject = "subject", const char* type = "text") {
        Become(from);
        CoreMemoryEndPoint endPoint(group);
        EXPECT_EQ(endPoint.Open("10.1.2.3", 2678), S_OK);
        QORUnicodeString subjectText(subject);
        QORP2PPeerInfo peer("alice");
        char* bytes = const_cast<char*>(data.data());
        const int length = static_cast<int>(data.size());
        const HRESULT sent =
            group ? endPoint.SendToGroup(subjectText, type, bytes, length)
                  : endPoint.SendToPeer(subjectText, type, bytes, length, nullptr, &peer);
        EXPECT_EQ(sent, S_OK);
        Become("alice");
        return std::move(endPoint.chunks);
    }

    static std::string Pattern(std::size_t length, uint32_t seed = 1) {
        std::string data(length, '\0');
        uint32_t x = seed;
        for (auto& c : data) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return data;
    }

    std::vector<CoreReceived> received;
};
