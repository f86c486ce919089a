// What a poller owes the dispatcher: the id each poll acknowledges, learnt
// from the answers of a real HTTP client against the test server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "receive/QORP2PHTTPPollState.h"
#include "tests/receive/ReceiveTestSupport.h"
#include "tests/support/QORTestHttpServer.h"

using receive_test::kPollPath;

namespace {

class ReceivePollStateTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.LastError(); }
    void TearDown() override { server_.Stop(); }

    // One request as the polling thread makes it; answers the QOR-Ack it
    // carried, as the server read it.
    std::string Poll(bool ackOnly = false) {
        QORHttpRequestFields fields;
        const std::uint64_t sent = state_.Prepare(fields, ackOnly);
        const std::string url = server_.BaseUrl() + kPollPath;
        const int result = client_.Post(url.c_str(), nullptr, 0, fields, nullptr, nullptr, nullptr);
        state_.OnAnswer(sent, result, fields);
        return server_.RequestsTo(kPollPath).back().Header("QOR-Ack");
    }

    QORTestHttpServer server_;
    QORHttpClient client_{nullptr, 1, 1};
    QORP2PHTTPPollState state_;
};

TEST_F(ReceivePollStateTest, AcknowledgesTheLastMessageIdUntilAWholeAnswerTakesIt) {
    // Each step: what the poll is answered, then what the next poll carries.
    // The id is forgotten only by a 200 to a poll that carried it; an answer
    // that failed or did not arrive whole sends it again.
    struct Step {
        const char* what;
        QORTestHttpAnswer answer;
        const char* nextAck;
    };
    const Step steps[] = {
        {"first message", QORTestHttpAnswer::Ok("m1").Header("QOR-Message-Id", "41"), "41"},
        {"dispatcher busy", QORTestHttpAnswer::Status(503, "busy"), "41"},
        {"replaced poll", QORTestHttpAnswer::Status(409, "taken"), "41"},
        {"cut short",
         QORTestHttpAnswer::Ok("m2xxxxxxx").Header("QOR-Message-Id", "42").CutBodyAfter(2), "41"},
        {"next message", QORTestHttpAnswer::Ok("m2").Header("qor-message-id", " 42 "), "42"},
        {"an id that is no number", QORTestHttpAnswer::Ok("m3").Header("QOR-Message-Id", "4x3"),
         "0"},
        {"message again", QORTestHttpAnswer::Ok("m4").Header("QOR-Message-Id", "44"), "44"},
        {"empty answer", QORTestHttpAnswer::Ok(), "0"},
        {"empty again", QORTestHttpAnswer::Ok(), "0"},
    };
    for (const Step& step : steps) server_.QueueAnswer(kPollPath, step.answer);
    // The first poll has nothing to acknowledge, and says so.
    EXPECT_EQ(Poll(), "0");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Poll(), step.nextAck);
    }
    for (const QORTestHttpRequest& r : server_.RequestsTo(kPollPath))
        EXPECT_FALSE(r.HasHeader("QOR-Ack-Only"));
}

TEST_F(ReceivePollStateTest, AnAcknowledgeOnlyRequestCarriesTheIdAndClearsIt) {
    server_.QueueAnswer(kPollPath, QORTestHttpAnswer::Ok("m1").Header("QOR-Message-Id", "7"));
    Poll();
    ASSERT_EQ(state_.Owed(), 7u);
    // Refused: still owed.
    server_.QueueAnswer(kPollPath, QORTestHttpAnswer::Status(503, "stopping"));
    EXPECT_EQ(Poll(true), "7");
    EXPECT_EQ(state_.Owed(), 7u);
    // Answered 200, empty: acknowledged.
    EXPECT_EQ(Poll(true), "7");
    EXPECT_EQ(server_.RequestsTo(kPollPath).back().Header("QOR-Ack-Only"), "1");
    EXPECT_EQ(state_.Owed(), 0u);
}

TEST(ReceivePollStateParse, ReadsADecimalIdThatFitsAndNothingElse) {
    struct Case {
        const char* text;
        std::uint64_t id;
    } const cases[] = {
        {"42", 42},
        {" \t42\r\n", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"000000000000000000042", 0},  // longer than any id is written
        {"", 0},
        {"  ", 0},
        {"-1", 0},
        {"+5", 0},
        {"1 2", 0},
        {"4x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QORP2PHTTPPollState::ParseMessageId(c.text), c.id);
    }
}

}  // namespace
