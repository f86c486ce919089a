// The state file: what a graceful stop saves comes back at the next start,
// and a damaged file stops the start instead of being ignored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dispatcher/store/QORMsgStateFile.h"
#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

// A private folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/qor-dispatcher-test-XXXXXX";
        path_ = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class DispatcherState : public DispatcherTest {
  protected:
    QORMsgDispatcher::Settings WithStateFile() {
        auto s = TestSettings();
        s.stateFile = dir_.File("mailboxes.state");
        return s;
    }
    TempDir dir_;
};

TEST_F(DispatcherState, RestartKeepsMailboxesMembersAndOrder) {
    StartDispatcher(WithStateFile());
    {
        DispatcherClient alice, sender;
        EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");  // alice is a member
        for (const char* m : {"a1", "a2", "a3"})
            ASSERT_EQ(sender.Post(PeerUrl("alice"), m).status, 200);
        ASSERT_EQ(sender.Post(PeerUrl("bob"), std::string("b\0 1", 4)).status, 200);
        EXPECT_EQ(alice.Post(PollUrl("alice")).body, "a1");
        EXPECT_EQ(alice.Post(PollUrl("alice")).body, "a2");  // a1 acknowledged, a2 leased
        ASSERT_TRUE(dispatcher_->Stop());
    }
    ASSERT_TRUE(Exists(settings_.stateFile));

    StartDispatcher(WithStateFile());
    // The messages are read once: a crash later must not replay them. The
    // file now holds the membership only.
    {
        std::vector<QORMsgStore::Saved> left;
        std::string error;
        ASSERT_TRUE(QORMsgStateFile::Read(settings_.stateFile, left, nullptr, &error)) << error;
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].name, "alice");
        EXPECT_TRUE(left[0].messages.empty());
    }
    auto m = Metrics();
    EXPECT_EQ(m.mailboxes, 2u);
    EXPECT_EQ(m.members, 1u);
    EXPECT_EQ(m.queuedMessages, 3u);

    DispatcherClient alice, bob, sender;
    ASSERT_EQ(sender.Post(GroupUrl(), "g").status, 200);  // alice is still a member, bob not
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "a2");   // the unacknowledged one is kept
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "a3");
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "g");
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, std::string("b\0 1", 4));
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "");
}

std::uint64_t IdOf(const DispatcherClient::Answer& a) {
    const std::string id = a.Header("QOR-Message-Id");
    return id.empty() ? 0 : std::stoull(id);
}

TEST_F(DispatcherState, IdsGoOnAcrossARestartAndAPendingAckStillCounts) {
    StartDispatcher(WithStateFile());
    std::uint64_t lastId = 0;
    {
        DispatcherClient sender, bob;
        for (const char* m : {"one", "two"}) ASSERT_EQ(sender.Post(PeerUrl("bob"), m).status, 200);
        lastId = IdOf(bob.PollAcking(PollUrl("bob"), 0));  // "one", read but not acknowledged
        ASSERT_NE(lastId, 0u);
        ASSERT_TRUE(dispatcher_->Stop());
    }
    StartDispatcher(WithStateFile());
    DispatcherClient sender, bob;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "three").status, 200);
    // bob's ack of "one" from before the restart still removes it.
    auto two = bob.PollAcking(PollUrl("bob"), lastId);
    EXPECT_EQ(two.body, "two");
    EXPECT_EQ(IdOf(two), lastId + 1);
    auto three = bob.PollAcking(PollUrl("bob"), IdOf(two));
    EXPECT_EQ(three.body, "three");
    EXPECT_GT(IdOf(three), IdOf(two));  // never an id given before
}

TEST_F(DispatcherState, MembershipIsSavedAsItChangesSoACrashKeepsIt) {
    auto s = WithStateFile();
    StartDispatcher(s);
    DispatcherClient alice, bob;
    alice.Post(PollUrl("alice"));
    bob.Post(PollUrl("bob"));
    // Without a stop: what a crash would leave.
    std::vector<QORMsgStore::Saved> saved;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        std::string error;
        if (QORMsgStateFile::Read(s.stateFile, saved, nullptr, &error) && saved.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& box : saved) {
        EXPECT_TRUE(box.member) << box.name;
        EXPECT_NE(box.nextId, 0u) << box.name;
    }
    // A second dispatcher started from that file (as after a crash) knows
    // both members: a group send at once reaches them.
    auto again = TestSettings();
    again.stateFile = s.stateFile;
    again.logSink = [](const std::string&) {};
    QORMsgDispatcher restarted(again);
    std::string error;
    ASSERT_TRUE(restarted.Start(&error)) << error;
    EXPECT_EQ(restarted.Snapshot().members, 2u);
    EXPECT_EQ(restarted.Snapshot().groupBacklog, 0u);
    restarted.Stop();
}

TEST_F(DispatcherState, StartWithoutMembersKeepsGroupSendsForPeersNotSeenYet) {
    auto s = TestSettings();
    s.groupBacklogMs = 400;
    s.groupBacklogMaxMessages = 3;
    s.mailboxMaxMessages = 2;  // no cap of the backlog: a name joining takes it all
    s.holdMs = 50;
    StartDispatcher(s);
    DispatcherClient sender, alice, bob;
    // Sent before any peer polled: kept, in order, for each name's first poll.
    ASSERT_EQ(sender.Post(GroupUrl(), "g1").status, 200);
    ASSERT_EQ(sender.Post(GroupUrl(), "g2").status, 200);
    EXPECT_EQ(Metrics().groupBacklog, 2u);
    // Full at its own cap: refused as a whole, so that nothing answered
    // 200 misses a peer.
    ASSERT_EQ(sender.Post(GroupUrl(), "g3").status, 200);
    auto full = sender.Post(GroupUrl(), "too many");
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("backlog"), std::string::npos) << full.body;
    for (DispatcherClient* peer : {&alice, &bob}) {
        const std::string name = peer == &alice ? "alice" : "bob";
        EXPECT_EQ(peer->Post(PollUrl(name)).body, "g1") << name;
        EXPECT_EQ(peer->Post(PollUrl(name)).body, "g2") << name;
        EXPECT_EQ(peer->Post(PollUrl(name)).body, "g3") << name;
        EXPECT_EQ(peer->Post(PollUrl(name)).body, "") << name;
    }
    // A member gets a group send once, not again from the backlog.
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.groupBacklog == 0; }));
    ASSERT_EQ(sender.Post(GroupUrl(), "g4").status, 200);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "g4");
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");
    // Past the window and its keep, the backlog is gone: a newcomer gets
    // only what is sent from its first poll on.
    ASSERT_EQ(sender.Post(GroupUrl(), "late").status, 200);
    EXPECT_EQ(Metrics().groupBacklog, 0u);  // the window is over
    DispatcherClient carol;
    EXPECT_EQ(carol.Post(PollUrl("carol")).body, "");
}

TEST_F(DispatcherState, TheBacklogIsBoundByTheDispatchersBytesNotByAMailboxs) {
    auto s = TestSettings();
    s.mailboxMaxBytes = 100;  // far below one backlog message
    s.maxQueuedBytes = 1000;
    StartDispatcher(s);
    DispatcherClient sender, alice;
    const std::string big(400, 'x');
    ASSERT_EQ(sender.Post(GroupUrl(), big).status, 200);
    ASSERT_EQ(sender.Post(GroupUrl(), big).status, 200);
    // A third would take the backlog past the dispatcher's bytes.
    auto full = sender.Post(GroupUrl(), big);
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("dispatcher full"), std::string::npos) << full.body;
    // A name coming back takes the whole backlog, beyond its mailbox's cap.
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, big);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, big);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");
}

TEST_F(DispatcherState, VersionOneFilesAreStillRead) {
    // A file from before message ids: magic, version 1, one mailbox
    // "bob" (member) with the message "hi", then the FNV-1a checksum.
    std::string bytes("QORMSGD1", 8);
    auto put = [&bytes](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(1, 4);
    put(1, 8);
    put(3, 4);
    bytes += "bob";
    put(1, 1);
    put(1, 8);
    put(2, 8);
    bytes += "hi";
    std::uint64_t h = 14695981039346656037ull;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    put(h, 8);
    { std::ofstream(dir_.File("mailboxes.state"), std::ios::binary) << bytes; }

    StartDispatcher(WithStateFile());
    EXPECT_EQ(Metrics().members, 1u);
    DispatcherClient bob;
    auto a = bob.PollAcking(PollUrl("bob"), 0);
    EXPECT_EQ(a.body, "hi");
    EXPECT_NE(IdOf(a), 0u);  // given a fresh id
}

TEST_F(DispatcherState, MissingFileIsAFirstStart) {
    StartDispatcher(WithStateFile());
    EXPECT_EQ(Metrics().mailboxes, 0u);
}

TEST_F(DispatcherState, DamagedFileStopsTheStartAndIsLeftAlone) {
    const std::string path = dir_.File("mailboxes.state");
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"garbage", "this is no state file"},
        {"empty", ""},
        {"truncated", QORMsgStateFile::Encode({{"bob", true, 8, 7, {"hello"}}}).substr(0, 30)},
    };
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        { std::ofstream(path, std::ios::binary) << bytes; }
        auto s = WithStateFile();
        s.logSink = [](const std::string&) {};
        QORMsgDispatcher d(s);
        std::string error;
        EXPECT_FALSE(d.Start(&error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_TRUE(Exists(path));  // kept for the operator to look at
    }
}

// A state file that cannot be written would lose every queued message at
// the stop: the start refuses it instead, saying why.
TEST_F(DispatcherState, UnwritableFileStopsTheStart) {
    { std::ofstream(dir_.File("plain-file")) << "x"; }
    ::mkdir(dir_.File("a-folder").c_str(), 0700);
    const std::vector<std::pair<std::string, std::string>> unwritable = {
        {dir_.File("no-such-folder/mailboxes.state"), "no-such-folder"},
        {dir_.File("plain-file/mailboxes.state"), "plain-file"},
        {dir_.File("a-folder"), "a-folder"},
    };
    for (const auto& [path, reason] : unwritable) {
        SCOPED_TRACE(path);
        auto s = TestSettings();
        s.stateFile = path;
        s.logSink = [](const std::string&) {};
        QORMsgDispatcher d(s);
        std::string error;
        EXPECT_FALSE(d.Start(&error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(d.Port(), 0u);  // refused before listening
    }
}

TEST_F(DispatcherState, FileThatBecomesUnwritableIsReportedByStop) {
    const std::string folder = dir_.File("goes-away");
    ::mkdir(folder.c_str(), 0700);
    auto s = TestSettings();
    s.stateFile = folder + "/mailboxes.state";
    StartDispatcher(s);
    std::filesystem::remove_all(folder);
    std::string error;
    EXPECT_FALSE(dispatcher_->Stop(&error));
    EXPECT_NE(error.find("goes-away"), std::string::npos) << error;
}

TEST(DispatcherStateFile, EveryTruncationAndEveryFlippedByteIsRefused) {
    const std::vector<QORMsgStore::Saved> boxes = {
        {"alice", true, 1000003, 1000000, {"one", "", std::string(300, '\xff')}},
        {std::string("b\0b", 3), false, 5, 5, {}},
        {"caf\xC3\xA9", true, 1ull << 60, (1ull << 60) - 1, {"x"}},
    };
    const std::string good = QORMsgStateFile::Encode(boxes);
    std::vector<QORMsgStore::Saved> back;
    std::string error;
    ASSERT_TRUE(QORMsgStateFile::Decode(good, back, &error)) << error;
    ASSERT_EQ(back.size(), boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(back[i].name, boxes[i].name);
        EXPECT_EQ(back[i].member, boxes[i].member);
        EXPECT_EQ(back[i].nextId, boxes[i].nextId);
        EXPECT_EQ(back[i].firstId, boxes[i].firstId);
        EXPECT_EQ(back[i].messages, boxes[i].messages);
    }
    for (std::size_t len = 0; len < good.size(); ++len) {
        EXPECT_FALSE(QORMsgStateFile::Decode(good.substr(0, len), back, &error)) << len;
        EXPECT_TRUE(back.empty());
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x20);
        EXPECT_FALSE(QORMsgStateFile::Decode(bad, back, &error)) << i;
    }
    EXPECT_FALSE(QORMsgStateFile::Decode(good + "x", back, &error));
}

}  // namespace
