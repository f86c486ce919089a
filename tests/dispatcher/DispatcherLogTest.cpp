// DispatcherLogTest.cpp - the dispatcher's log: every line stamped with an
// RFC 3339 time, the client's address on a connection's lines, JSON on
// request, and a held poll logged when it arrives and when it is answered.
#include <regex>
#include <thread>

#include "dispatcher/server/QORMsgLogLine.h"
#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

// Checks log output at two levels: first a line object formatted directly at a fixed time, so the
// text and JSON forms can be compared character for character, then the lines of a running
// dispatcher. The second test holds a poll, ends it with a send, and searches the collected lines
// for both events, using patterns because times and ports vary between runs.
TEST(DispatcherLogLine, TextAndJsonCarryTimeClientAndAnEscapedMessage) {
    // 2026-03-04T05:06:07.089Z
    const QORMsgLogLine::Clock::time_point at{std::chrono::milliseconds(1772600767089)};
    EXPECT_EQ(QORMsgLogLine::Timestamp(at), "2026-03-04T05:06:07.089Z");

    QORMsgLogLine line("poll for <a \"b\"\n> held");
    line.Client("[::1]:5310").Connection(7).Number("held_ms", 25);
    EXPECT_EQ(line.Format(false, at),
              "2026-03-04T05:06:07.089Z [::1]:5310 connection 7: poll for <a \"b\"\n> held");
    // The quotes and newline that text form passes through raw are escaped here, and held_ms,
    // which text form omits, follows the message.
    EXPECT_EQ(line.Format(true, at),
              "{\"time\":\"2026-03-04T05:06:07.089Z\",\"client\":\"[::1]:5310\",\"connection\":7,"
              "\"message\":\"poll for <a \\\"b\\\"\\n> held\",\"held_ms\":25}");
    // With no client or connection set, their keys are left out rather than written empty.
    EXPECT_EQ(QORMsgLogLine("plain").Format(true, at),
              "{\"time\":\"2026-03-04T05:06:07.089Z\",\"message\":\"plain\"}");

    EXPECT_EQ(QORMsgLogLine::Count(1, "message", "messages"), "1 message");
    EXPECT_EQ(QORMsgLogLine::Count(0, "mailbox", "mailboxes"), "0 mailboxes");
}

class DispatcherLog : public DispatcherTest {};

TEST_F(DispatcherLog, AHeldPollIsLoggedWhenItArrivesAndWhenAnsweredWithItsClient) {
    auto s = TestSettings();
    s.verbose = true;
    s.logJson = true;
    s.holdMs = 5000;
    StartDispatcher(s);

    DispatcherClient poller;
    DispatcherClient::Answer polled;
    std::thread poll([&] { polled = poller.Post(PollUrl("bob")); });
    // The send must wait for the hold: a message already queued could answer the poll without one.
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 1; }));
    // Sets the floor for the held_ms check below; the 5000 ms hold is far longer, so the send ends
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "hi").status, 200);
    // The thread writes polled, so it is read only after the join.
    poll.join();
    ASSERT_EQ(polled.body, "hi");

    const std::regex stamped(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",.*\}$)");
    const std::regex client(R"("client":"127\.0\.0\.1:\d+","connection":\d+,)");
    bool sawHeld = false;
    bool sawAnswer = false;
    for (const std::string& line : LogLines()) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        if (line.find("poll for <bob> held") != std::string::npos) {
            sawHeld = true;
            EXPECT_TRUE(std::regex_search(line, client)) << line;
        }
        if (line.find("/msgdispatcher/bob -> 200 (2 bytes) after ") != std::string::npos) {
            sawAnswer = true;
            EXPECT_TRUE(std::regex_search(line, client)) << line;
            const std::smatch held = [&] {
                std::smatch m;
                std::regex_search(line, m, std::regex(R"("held_ms":(\d+))"));
                return m;
            }();
            // A match gives two entries, the whole and the digits; a failed search gives none, so
            // this guards held[1].
            ASSERT_EQ(held.size(), 2u) << line;
            EXPECT_GE(std::stoul(held[1]), 50u) << line;
        }
    }
    EXPECT_TRUE(sawHeld);
    EXPECT_TRUE(sawAnswer);
}

}  // namespace
