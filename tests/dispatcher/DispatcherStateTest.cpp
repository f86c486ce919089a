// The state file: what a graceful stop saves comes back at the next start,
// and a damaged file stops the start instead of being ignored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    // Read once: a crash later must not replay this snapshot.
    EXPECT_FALSE(Exists(settings_.stateFile));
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

TEST_F(DispatcherState, MissingFileIsAFirstStart) {
    StartDispatcher(WithStateFile());
    EXPECT_EQ(Metrics().mailboxes, 0u);
}

TEST_F(DispatcherState, DamagedFileStopsTheStartAndIsLeftAlone) {
    const std::string path = dir_.File("mailboxes.state");
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"garbage", "this is no state file"},
        {"empty", ""},
        {"truncated", QORMsgStateFile::Encode({{"bob", true, {"hello"}}}).substr(0, 30)},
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

TEST_F(DispatcherState, UnwritableFileIsReportedByStop) {
    auto s = TestSettings();
    s.stateFile = dir_.File("no-such-folder/mailboxes.state");
    StartDispatcher(s);
    std::string error;
    EXPECT_FALSE(dispatcher_->Stop(&error));
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
}

TEST(DispatcherStateFile, EveryTruncationAndEveryFlippedByteIsRefused) {
    const std::vector<QORMsgStore::Saved> boxes = {
        {"alice", true, {"one", "", std::string(300, '\xff')}},
        {std::string("b\0b", 3), false, {}},
        {"caf\xC3\xA9", true, {"x"}},
    };
    const std::string good = QORMsgStateFile::Encode(boxes);
    std::vector<QORMsgStore::Saved> back;
    std::string error;
    ASSERT_TRUE(QORMsgStateFile::Decode(good, back, &error)) << error;
    ASSERT_EQ(back.size(), boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(back[i].name, boxes[i].name);
        EXPECT_EQ(back[i].member, boxes[i].member);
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
