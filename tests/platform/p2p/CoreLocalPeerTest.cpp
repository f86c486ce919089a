// The local peer's configuration, the dispatcher URL, the endpoint's address
// record, the header and the local address.
#include <stdlib.h>

#if defined(_WIN32)
#include "platform/runtime/QORCompat.h"
// inet_pton; needs winsock2.h (from QORCompat.h) first.
#include <ws2tcpip.h>
#endif

#include <memory>

#include "platform/p2p/QORIP2PPeerFactory.h"
#include "platform/p2p/QORP2PBuildLocalAdrs.h"
#include "platform/p2p/QORP2PDispatcherUrl.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/threads/QORCallbacks.h"
#include "tests/platform/p2p/CoreTestSupport.h"
#include "tests/support/QORTestPosix.h"

namespace {

// Configures the process-wide local peer, reads it back and resets it, then checks the types
// beside it: an endpoint's address record, a message header, the local address text and the core
// settings. The fixture's tests go in through Configure or ConfigureFromEnvironment and look at
// the result through the peer's getters, often by way of Read. The peer and the two environment
// variables are shared by the whole process, so the fixture resets the peer on both sides of a
// test and clears the variables afterwards. The plain TEST cases have no such fixture and must
// undo their own changes to shared state.
class CoreLocalPeer : public ::testing::Test {
  protected:
    // Resetting before the test as well matters because some tests start by expecting no peer at
    // all, whatever ran earlier in the process.
    void SetUp() override { QORP2PPeer::Reset(); }
    void TearDown() override {
        QORP2PPeer::Reset();
        unsetenv("QOR_P2P_PEER_NAME");
        unsetenv("QOR_P2P_DISPATCHER_URL");
    }

    // The defaults cannot pass for a parsed result: accepted ports run from 1 to 65535, and the
    // secure flag reads 0 or 1.
    struct Settings {
        std::string host;
        std::string path;
        int port = 0;
        long long secure = -1;
    };
    // Reads through the factory and the interface rather than the concrete class. With no peer
    // configured it returns the defaults, so the caller's comparisons fail instead of the test
    // crashing on a null pointer.
    static Settings Read() {
        Settings s;
        QORIP2PPeer* peer = QORIP2PPeerFactory::GetLocalPeer();
        if (peer == nullptr) return s;
        // Heap blocks of the endpoints' exact size: an overrun shows.
        std::unique_ptr<char[]> host(new char[256]);
        // 256 bytes hold the longest accepted text, 255 characters, and its NUL.
        std::unique_ptr<char[]> path(new char[256]);
        char* h = host.get();
        char* p = path.get();
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this function has to return Settings.
        EXPECT_EQ(peer->GetDispatcherSettings(&h, &p, &s.port), S_OK);
        s.host = h;
        s.path = p;
        long long secure = 0;
        EXPECT_EQ(peer->GetSecureFlag(&secure), S_OK);
        s.secure = secure;
        return s;
    }
};

TEST_F(CoreLocalPeer, GoodUrlsGiveTheirParts) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
        long long secure;
    };
    const Case cases[] = {
        {"http://h:8080/p2p/", "h", 8080, "p2p", 0},
        {"http://h:8080/p2p", "h", 8080, "p2p", 0},
        {"http://127.0.0.1", "127.0.0.1", 80, "", 0},
        {"http://127.0.0.1/", "127.0.0.1", 80, "", 0},
        {"https://example.test", "example.test", 443, "", 1},
        {"HTTPS://Example.Test:8443//a/b//", "Example.Test", 8443, "a/b", 1},
        {"http://[::1]:9000/x", "[::1]", 9000, "x", 0},
        {"http://[fe80::1:2]/", "[fe80::1:2]", 80, "", 0},
        {"http://h:1", "h", 1, "", 0},
        {"http://h:65535/deep/path/here", "h", 65535, "deep/path/here", 0},
        {"http://my-host_1.local~x:80/p", "my-host_1.local~x", 80, "p", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        // Each case configures over the one before without a Reset. ASSERT stops here on a
        // refusal, since Read would otherwise compare the previous case's settings.
        ASSERT_TRUE(QORP2PPeer::Configure("alice", c.url, &error)) << error;
        const Settings s = Read();
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.secure, c.secure);
    }
}

// One good configuration is made first, then each bad URL is tried under another peer name. Since
// the name must stay "alice" as well, Configure may store nothing until the URL has been accepted.
TEST_F(CoreLocalPeer, BadUrlsAreRefusedWithTheirReasonAndChangeNothing) {
    struct Case {
        const char* url;
        const char* reason;  // a part of the error text
    };
    // 256 characters, one more than the limit. The next test covers the 255 that still fit.
    const std::string longHost = "http://" + std::string(256, 'h') + "/p";
    const std::string longPath = "http://h/" + std::string(256, 'p');
    const Case cases[] = {
        {nullptr, "none given"},
        {"", "none given"},
        {"127.0.0.1:8080", "no scheme"},
        {"ftp://h/p", "scheme \"ftp\" is not supported"},
        {"httpx://h", "is not supported"},
        {"http://", "no host"},
        {"http:///p2p", "no host"},
        {"http://:8080/p", "no host"},
        {"http://h:/p", "port \"\""},
        {"http://h:0", "port \"0\""},
        {"http://h:65536", "port \"65536\""},
        {"http://h:80x", "port \"80x\""},
        {"http://h:-1", "port \"-1\""},
        {"http://h:123456", "port \"123456\""},
        // Found by fuzz_dispatcher_url: the digits were multiplied up past
        // the range of a long before the length check refused them (UBSan).
        {"http://h:22222222222222222222", "port \"22222222222222222222\""},
        {"http://user@h/p", "user information"},
        {"http://user:pw@h:80/p", "user information"},
        {"http://h/p?x=1", "query"},
        {"http://h/p#frag", "fragment"},
        {"http://h /p", "space"},
        {"http://h/p q", "space"},
        {"http://h/p\r\n", "control character"},
        {"http://h/\tp", "control character"},
        {"http://[::1/p", "without its ']'"},
        {"http://[]/p", "not valid"},
        {"http://[zz::1]/p", "not valid"},
        {"http://[::1]x/p", "after the IPv6 address"},
        {"http://h%41/p", "holds the character '%'"},
        {longHost.c_str(), "host is longer than 255"},
        {longPath.c_str(), "path is longer than 255"},
    };
    std::string error;
    ASSERT_TRUE(QORP2PPeer::Configure("alice", "http://kept:1234/kept", &error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        // Cleared so that a refusal which wrote no text cannot pass on the message left by the
        // previous case.
        error.clear();
        EXPECT_FALSE(QORP2PPeer::Configure("bob", c.url, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << "error: " << error;
        // rfind with position 0 can match only at the very start, so this is a test of the prefix.
        EXPECT_EQ(error.rfind("dispatcher URL: ", 0), 0u) << "error: " << error;
        const Settings s = Read();
        EXPECT_EQ(s.host, "kept");
        EXPECT_EQ(s.port, 1234);
        EXPECT_EQ(s.path, "kept");
        EXPECT_STREQ(QORP2PPeer::GetLocalPeer()->GetPeerName()->ConvertToChar(), "alice");
    }
}

// 255 characters and a NUL fill Read's 256-byte blocks exactly, so one byte more would land
// outside them. The slash at the end of the URL is trimmed before the length counts; otherwise
// this path would be 256 long and refused.
TEST_F(CoreLocalPeer, LimitsOfHostAndPathFitTheBuffers) {
    const std::string host(255, 'h');
    const std::string path(255, 'p');
    std::string error;
    ASSERT_TRUE(
        QORP2PPeer::Configure("alice", ("http://" + host + ":81/" + path + "/").c_str(), &error))
        << error;
    const Settings s = Read();
    EXPECT_EQ(s.host, host);
    EXPECT_EQ(s.path, path);
}

// A null outer pointer and a null buffer behind a valid pointer are both skipped, while the other
// outputs of the same call are still filled.
TEST_F(CoreLocalPeer, DispatcherSettingsSkipNullPointers) {
    std::string error;
    ASSERT_TRUE(QORP2PPeer::Configure("alice", "https://d.test:9443/q", &error)) << error;
    QORIP2PPeer* peer = QORIP2PPeerFactory::GetLocalPeer();
    ASSERT_NE(peer, nullptr);
    // Starts at a value other than the configured 9443, so that the write is visible.
    int port = 80;
    EXPECT_EQ(peer->GetDispatcherSettings(nullptr, nullptr, &port), S_OK);
    EXPECT_EQ(port, 9443);
    char* nullBuffer = nullptr;
    char host[256];
    std::memset(host, 'X', sizeof(host));
    char* h = host;
    EXPECT_EQ(peer->GetDispatcherSettings(&h, &nullBuffer, nullptr), S_OK);
    EXPECT_STREQ(host, "d.test");
    // "d.test" takes host[0] to host[5] and its NUL host[6], so host[7] is the first byte that
    // must keep its 'X'. A copy that pads the rest of the buffer would fail here.
    EXPECT_EQ(host[7], 'X') << "only the text and its NUL are written";
    // The flag is this call's single output, so null is an error here and not something to skip.
    EXPECT_EQ(peer->GetSecureFlag(nullptr), E_FAIL);
}

TEST_F(CoreLocalPeer, PeerNamePublisherAndFactoryAgree) {
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);
    EXPECT_EQ(QORIP2PPeerFactory::GetLocalPeer(), nullptr);

    std::string error;
    // These refusals come while no peer exists, and none of them may leave a half-made one behind.
    EXPECT_FALSE(QORP2PPeer::Configure("", "http://h/p", &error));
    EXPECT_NE(error.find("peer name"), std::string::npos) << error;
    EXPECT_FALSE(QORP2PPeer::Configure(nullptr, "http://h/p", &error));
    // 65536 is one more than a 16-bit length can hold, and the chunk header stores the sender's
    // length in 16 bits.
    EXPECT_FALSE(QORP2PPeer::Configure(std::string(65536, 'n').c_str(), "http://h/p", &error));
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);

    ASSERT_TRUE(QORP2PPeer::Configure("zoë", "http://h/p", &error)) << error;
    QORP2PPeer* peer = QORP2PPeer::GetLocalPeer();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(QORIP2PPeerFactory::GetLocalPeer(), static_cast<QORIP2PPeer*>(peer));
    EXPECT_STREQ(peer->GetPeerName()->ConvertToChar(), "zoë");
    // The name takes four bytes in UTF-8 but has three characters; the length counts characters.
    EXPECT_EQ(peer->GetPeerName()->GetLengthInChar(), 3);
    QORBaseUnknown* publisher = peer->GetPublisher();
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(peer->GetP2PPublisher(), publisher);

    // Configuring again changes the settings in place: subscriptions made on
    // the publisher stay valid.
    ASSERT_TRUE(QORP2PPeer::Configure("bob", "http://other:1/x", &error)) << error;
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), peer);
    EXPECT_EQ(peer->GetPublisher(), publisher);
    EXPECT_STREQ(peer->GetPeerName()->ConvertToChar(), "bob");

    QORP2PPeer::Reset();
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);
}

// A subscriber that outlives the peer (an endpoint destroyed while no peer
// was configured cannot unsubscribe) must not stay registered under the old
// publisher's address, which the next publisher may get.
class CoreSubscriber : public QORBaseUnknown {
  public:
    // The body is empty because the test registers only the method's address and counts the
    // registration.
    void OnNotification(const char*, void*, QORNotification*, void*, int) {}
};

TEST_F(CoreLocalPeer, ResetEndsTheSubscriptionsOnItsPublisher) {
    std::string error;
    ASSERT_TRUE(QORP2PPeer::Configure("alice", "http://h/p", &error)) << error;
    QORBaseUnknown* publisher = QORP2PPeer::GetLocalPeer()->GetPublisher();
    CoreSubscriber subscriber;
    ASSERT_NE(AddCallback(&subscriber, publisher, "QORNotification",
                          static_cast<QORCallbackMethod>(&CoreSubscriber::OnNotification), nullptr),
              0);
    // Proves that the registration took, so that the zero after Reset is the work of Reset and not
    // of a failed AddCallback.
    ASSERT_EQ(QORCountCallbacks(publisher), 1);

    QORP2PPeer::Reset();
    // The pointer is used here only as the address the callbacks were registered under; the test
    // must not call through it after Reset.
    EXPECT_EQ(QORCountCallbacks(publisher), 0);
}

// Adds one piece at a time: nothing set, the name alone, a bad URL, then a good one. The name is
// checked before the URL, so with both unset the error speaks of the name.
TEST_F(CoreLocalPeer, ConfiguresFromTheEnvironment) {
    std::string error;
    EXPECT_FALSE(QORP2PPeer::ConfigureFromEnvironment(&error));
    EXPECT_NE(error.find("QOR_P2P_PEER_NAME is not set"), std::string::npos) << error;

    setenv("QOR_P2P_PEER_NAME", "erin", 1);
    EXPECT_FALSE(QORP2PPeer::ConfigureFromEnvironment(&error));
    EXPECT_NE(error.find("QOR_P2P_DISPATCHER_URL is not set"), std::string::npos) << error;

    // The URL from the environment passes the same scheme check as one given to Configure, and its
    // refusal leaves no peer.
    setenv("QOR_P2P_DISPATCHER_URL", "gopher://h", 1);
    EXPECT_FALSE(QORP2PPeer::ConfigureFromEnvironment(&error));
    EXPECT_NE(error.find("not supported"), std::string::npos) << error;
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);

    // The last argument, 1, lets setenv replace the gopher URL set above.
    setenv("QOR_P2P_DISPATCHER_URL", "https://env.test:7443/env/", 1);
    ASSERT_TRUE(QORP2PPeer::ConfigureFromEnvironment(&error)) << error;
    const Settings s = Read();
    EXPECT_EQ(s.host, "env.test");
    EXPECT_EQ(s.port, 7443);
    EXPECT_EQ(s.path, "env");
    EXPECT_EQ(s.secure, 1);
    EXPECT_STREQ(QORP2PPeer::GetLocalPeer()->GetPeerName()->ConvertToChar(), "erin");
}

TEST_F(CoreLocalPeer, PublisherAllocationFailureIsAClearError) {
    QORAllocationSeamGuard guard;
    QORAllocationSeam::FailAll();
    std::string error;
    EXPECT_FALSE(QORP2PPeer::Configure("alice", "http://h/p", &error));
    EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);
}

TEST(CoreEndPoint, InitializeMakesTheRecordOnceAndFailsThroughTheSeam) {
    CoreMemoryEndPoint endPoint(true);
    {
        // The forced failures last as long as the guard: Initialize succeeds once this block has
        // ended.
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAll();
        EXPECT_LT(endPoint.Initialize(), 0);
        EXPECT_EQ(endPoint.GetAddressRecord(), nullptr);
        EXPECT_LT(endPoint.Open("1.2.3.4", 5), 0);
    }
    // A failed Initialize must not spoil the endpoint, so the same object is tried again.
    ASSERT_EQ(endPoint.Initialize(), S_OK);
    const EndPointAddress* record = endPoint.GetAddressRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->length, 0) << "a fresh record is zeroed";
    // Opened twice: the same record, and the replaced text is freed by the
    // endpoint, the last one by the core (LeakSanitizer checks both).
    ASSERT_EQ(endPoint.Open("1.2.3.4", 5), S_OK);
    ASSERT_EQ(endPoint.Open("5.6.7.8", 9), S_OK);
    EXPECT_EQ(endPoint.GetAddressRecord(), record);
    EXPECT_STREQ(endPoint.GetAddressText(), "5.6.7.8");
    EXPECT_EQ(endPoint.GetPort(), 9);
}

TEST(CoreHeader, InitializeKeepsCopiesAndRefusesANegativeLength) {
    QORP2PHeader header;
    EXPECT_FALSE(header.IsInitialized());
    QORUnicodeString subject("subject");
    char data[3] = {1, 2, 3};
    // A refusal on a fresh header must leave it uninitialized, with no part of the arguments taken
    // over.
    EXPECT_LT(header.Initialize(subject, "t", 1, 2, data, -1, 1), 0);
    EXPECT_FALSE(header.IsInitialized());

    char type[] = "type";
    ASSERT_EQ(header.Initialize(subject, type, 0x01020304u, 0x0A76, data, 3, 1), S_OK);
    // Both texts are changed after the call. The getters still give the old values, so the header
    // holds copies of its own.
    type[0] = 'X';
    subject = "changed";
    EXPECT_STREQ(header.GetType(), "type");
    EXPECT_STREQ(header.GetSubject().ConvertToChar(), "subject");
    EXPECT_EQ(header.GetOriginAddress(), 0x01020304u);
    EXPECT_EQ(header.GetOriginPort(), 0x0A76);
    // The data is the exception: the header keeps the caller's pointer, so the block has to live
    // as long as the header's data is used.
    EXPECT_EQ(header.GetData(), data);
    EXPECT_EQ(header.GetLength(), 3);
    EXPECT_EQ(header.GetGroupFlag(), 1);

    // A second Initialize replaces everything from the first. A null type then reads as an empty
    // text, and the group flag falls back to 0.
    ASSERT_EQ(header.Initialize(subject, nullptr, 0, 0, nullptr, 0, 0), S_OK);
    EXPECT_STREQ(header.GetType(), "");
    EXPECT_EQ(header.GetGroupFlag(), 0);
}

TEST(CoreBuildLocalAdrs, WritesADottedIPv4TextWithinTwentyBytes) {
    std::unique_ptr<char[]> buffer(new char[20]());
    QORP2PBuildLocalAdrs(buffer.get());
    ASSERT_NE(std::memchr(buffer.get(), '\0', 20), nullptr);
    in_addr address{};
    // inet_pton reads up to a NUL, which is why the check above comes first. It returns 1 only for
    // a valid address of the family.
    EXPECT_EQ(inet_pton(AF_INET, buffer.get(), &address), 1) << buffer.get();
    EXPECT_LT(QORP2PBuildLocalAdrs(nullptr), 0);
}

TEST(CoreSettings, RangeChecksAndTheChunkSizeFromTheEnvironment) {
    // Taken from a fresh object, so it is the built-in size that Defaults falls back to when the
    // variable cannot be used.
    const uint32_t builtIn = QORP2PCoreSettings{}.chunkBytes;
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    std::string error;
    settings.chunkBytes = 0;
    EXPECT_FALSE(QORP2PCoreSettings::Set(settings, &error));
    EXPECT_NE(error.find("chunkBytes"), std::string::npos);
    settings.chunkBytes = QORP2PCoreSettings::kMaxChunkBytes + 1;
    EXPECT_FALSE(QORP2PCoreSettings::Set(settings, &error));
    // A valid chunk size again, so that the zero message count is the only reason left for a
    // refusal.
    settings.chunkBytes = 100;
    settings.maxIncompleteMessages = 0;
    EXPECT_FALSE(QORP2PCoreSettings::Set(settings, &error));
    EXPECT_EQ(QORP2PCoreSettings::Get().chunkBytes, builtIn) << "a refused Set changes nothing";

    setenv("QOR_P2P_CHUNK_BYTES", "1234", 1);
    EXPECT_EQ(QORP2PCoreSettings::Defaults().chunkBytes, 1234u);
    // Zero, a negative number, a trailing letter, an empty text, a number beyond 64 bits and 64
    // MiB plus one. Each gives the built-in size instead of an error or a clipped value.
    for (const char* bad : {"0", "-5", "12k", "", "99999999999999999999", "67108865"}) {
        setenv("QOR_P2P_CHUNK_BYTES", bad, 1);
        EXPECT_EQ(QORP2PCoreSettings::Defaults().chunkBytes, builtIn) << bad;
    }
    // No fixture cleans up after this test, so it removes the variable and restores the shared
    // settings for the tests that follow.
    unsetenv("QOR_P2P_CHUNK_BYTES");
    QORP2PCoreSettings::Restore();
}

}  // namespace
