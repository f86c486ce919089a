// The admin API over real HTTP, with each store: what it tells of
// mailboxes and of the server, its paging and filter, and that looking
// changes nothing; then, once, the bad queries and the status page.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/dispatcher/DispatcherTestSupport.h"

namespace json = boost::json;

namespace {

class DispatcherAdmin : public DispatcherStoreTest {
  protected:
    // GETs an admin path under the prefix and parses the answer.
    json::value Get(const std::string& path, long status = 200) {
        DispatcherClient client;
        const auto a = client.Get(Url("/admin/" + path));
        EXPECT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, status) << path << ": " << a.body;
        EXPECT_NE(a.Header("Content-Type").find("application/json"), std::string::npos);
        EXPECT_EQ(a.Header("Cache-Control"), "no-store");
        boost::system::error_code ec;
        json::value v = json::parse(a.body, ec);
        EXPECT_FALSE(ec) << a.body;
        return v;
    }
    static const json::object* Find(const json::value& list, const std::string& name) {
        for (const auto& m : list.at("mailboxes").as_array()) {
            if (m.at("name").as_string() == name) return &m.as_object();
        }
        return nullptr;
    }
};

QOR_DISPATCHER_STORES(DispatcherAdmin);

// What the API refuses before it asks a store, and the page: the same
// with either store.
class DispatcherAdminHttp : public DispatcherTest {};

TEST_P(DispatcherAdmin, MailboxesShowQueuesPollsAndDeliveriesButNoBodies) {
    auto s = TestSettings();
    s.pathPrefix = "p2p";
    s.holdMs = 2000;
    StartDispatcher(s);

    // alice polls and acknowledges two messages, one of them answered
    // twice; bob never polls and has three waiting; carol's poll is held.
    DispatcherClient alice, sender;
    ASSERT_EQ(alice.PollAcking(PollUrl("alice"), 0).status, 200);  // ends at the hold
    ASSERT_EQ(sender.Post(PeerUrl("alice"), "one").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("alice"), "two").status, 200);
    auto first = alice.PollAcking(PollUrl("alice"), 0);
    auto again = alice.PollAcking(PollUrl("alice"), 0);  // its answer was "lost"
    ASSERT_EQ(first.body, "one");
    ASSERT_EQ(again.body, "one");
    auto second = alice.PollAcking(PollUrl("alice"), std::stoull(again.Header("QOR-Message-Id")));
    ASSERT_EQ(second.body, "two");
    // Acknowledges "two" and waits; cut short by the client after a moment.
    DispatcherClient last;
    std::thread acking([&] {
        last.Request("POST", PollUrl("alice"), {}, {}, false,
                     {"QOR-Ack: " + second.Header("QOR-Message-Id")});
    });
    const auto bobFirst = std::chrono::steady_clock::now();
    for (const char* body : {"secret-bytes-1", "secret-bytes-22", "secret-bytes-333"})
        ASSERT_EQ(sender.Post(PeerUrl("bob"), body).status, 200);
    const auto bobLast = std::chrono::steady_clock::now();
    DispatcherClient carol;
    std::thread holding([&] { carol.Post(PollUrl("carol")); });
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 2; }));

    const auto asked = std::chrono::steady_clock::now();
    const json::value list = Get("mailboxes");
    // Ages in milliseconds, whatever clock the store reads: within what the
    // test's own clock saw, give or take a little.
    const auto sinceMs = [](auto from, auto to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    const std::int64_t ageAtMost = sinceMs(bobFirst, std::chrono::steady_clock::now()) + 50;
    const std::int64_t ageAtLeast = sinceMs(bobLast, asked) - 50;
    EXPECT_EQ(list.at("matching").as_int64(), 3);
    EXPECT_TRUE(list.at("next").is_null());
    std::vector<std::string> names;
    for (const auto& m : list.at("mailboxes").as_array())
        names.emplace_back(m.at("name").as_string().c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));

    const json::object& a = *Find(list, "alice");
    EXPECT_TRUE(a.at("member").as_bool());
    EXPECT_TRUE(a.at("polling").as_bool());
    EXPECT_TRUE(a.at("poll_held").as_bool());
    EXPECT_EQ(a.at("queued_messages").as_int64(), 0);
    EXPECT_TRUE(a.at("oldest_message_age_ms").is_null());
    EXPECT_EQ(a.at("delivered").as_int64(), 2);
    EXPECT_EQ(a.at("redelivered").as_int64(), 1);

    const json::object& b = *Find(list, "bob");
    EXPECT_FALSE(b.at("member").as_bool());
    EXPECT_FALSE(b.at("polling").as_bool());
    EXPECT_TRUE(b.at("last_poll_age_ms").is_null());
    EXPECT_EQ(b.at("queued_messages").as_int64(), 3);
    EXPECT_EQ(b.at("queued_bytes").as_int64(), 14 + 15 + 16);
    EXPECT_GE(b.at("oldest_message_age_ms").as_int64(), std::max<std::int64_t>(0, ageAtLeast));
    EXPECT_LE(b.at("oldest_message_age_ms").as_int64(), ageAtMost);

    const json::object& c = *Find(list, "carol");
    EXPECT_TRUE(c.at("poll_held").as_bool());
    EXPECT_GE(c.at("last_poll_age_ms").as_int64(), 0);

    // One mailbox: its first messages by id, size and age, never a body.
    DispatcherClient raw;
    const auto detail = raw.Get(Url("/admin/mailboxes/bob"));
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_EQ(detail.body.find("secret-bytes"), std::string::npos) << detail.body;
    const json::value d = json::parse(detail.body);
    EXPECT_EQ(d.at("mailbox").at("queued_messages").as_int64(), 3);
    const auto& messages = d.at("messages").as_array();
    ASSERT_EQ(messages.size(), 3u);
    std::int64_t previousId = 0, previousAge = INT64_MAX;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].at("bytes").as_int64(), std::int64_t(14 + i));
        EXPECT_GT(messages[i].at("id").as_int64(), previousId);
        EXPECT_LE(messages[i].at("age_ms").as_int64(), previousAge);  // oldest first
        EXPECT_FALSE(messages[i].at("answered").as_bool());
        previousId = messages[i].at("id").as_int64();
        previousAge = messages[i].at("age_ms").as_int64();
    }
    Get("mailboxes/nobody", 404);

    // An answer carries bob's head: it shows as answered until acknowledged.
    DispatcherClient bobPoller;
    ASSERT_EQ(bobPoller.Post(PollUrl("bob")).body, "secret-bytes-1");
    const json::value polled = Get("mailboxes/bob");
    EXPECT_TRUE(polled.at("mailbox").at("member").as_bool());
    const auto& shown = polled.at("messages").as_array();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[0].at("answered").as_bool());
    EXPECT_FALSE(shown[1].at("answered").as_bool());

    dispatcher_->Stop();
    acking.join();
    holding.join();
}

TEST_P(DispatcherAdmin, PagesCoverEveryNameOnceInOrderAndThePrefixFilters) {
    StartDispatcher();
    DispatcherClient sender;
    std::set<std::string> made;
    for (int i = 0; i < 23; ++i) {
        const std::string name = (i % 2 ? "team-" : "ops-") + std::to_string(100 + i);
        ASSERT_EQ(sender.Post(PeerUrl(name), "x").status, 200);
        made.insert(name);
    }
    // A name of any bytes comes back exactly through next_after.
    const std::string odd = "team-\xff/ z";
    ASSERT_EQ(sender.Post(PeerUrl("team-%FF%2F%20z"), "x").status, 200);
    made.insert(odd);

    std::vector<std::string> seen;
    std::string query = "limit=5&prefix=team-";
    for (int page = 0; page < 10; ++page) {
        const json::value v = Get("mailboxes?" + query);
        EXPECT_EQ(v.at("matching").as_int64(), 12);
        for (const auto& m : v.at("mailboxes").as_array()) {
            // Names are bytes, JSON is Unicode: a byte that is no UTF-8 shows
            // as U+FFFD in "name", and path_name gives it back exactly.
            const std::string path(m.at("path_name").as_string().c_str());
            DispatcherClient one;
            const auto detail = one.Get(Url("/admin/mailboxes/" + path));
            EXPECT_EQ(detail.status, 200) << path;
            seen.emplace_back(m.at("name").as_string().c_str());
        }
        if (v.at("next").is_null()) break;
        query = "limit=5&prefix=team-&after=" + std::string(v.at("next_after").as_string().c_str());
    }
    ASSERT_EQ(seen.size(), 12u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), "team-\xef\xbf\xbd/ z");
    EXPECT_EQ(Get("mailboxes?prefix=ops-").at("matching").as_int64(), 12);
    EXPECT_EQ(Get("mailboxes?prefix=nobody").at("mailboxes").as_array().size(), 0u);
    // '+' is a blank in a query, as browsers write it.
    EXPECT_EQ(Get("mailboxes?prefix=team-%FF%2F+").at("matching").as_int64(), 1);
}

TEST_F(DispatcherAdminHttp, BadQueriesAreRefusedWithTheirReason) {
    StartDispatcher();
    struct Case {
        const char* path;
        long status;
        const char* says;
    };
    const Case cases[] = {
        {"mailboxes?limit=0", 400, "limit"},
        {"mailboxes?limit=1001", 400, "limit"},
        {"mailboxes?limit=ten", 400, "limit"},
        {"mailboxes?limit=", 400, "limit"},
        {"mailboxes?sort=name", 400, "unknown query key"},
        {"mailboxes?prefix=a&prefix=b", 400, "twice"},
        {"mailboxes?prefix=%zz", 400, "escape"},
        {"mailboxes?token=qor1admin.x", 400, "Authorization"},
        {"mailboxes?access_token=x", 400, "Authorization"},
        {"mailboxes/", 400, "missing"},
        {"server?x=1", 404, "query"},
        {"mailboxes/bob?x=1", 404, "query"},
        {"nothing", 404, "no such path"},
    };
    DispatcherClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto a = client.Get(Url("/admin/") + c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    }
    EXPECT_EQ(client.Post(Url("/admin/server")).status, 405);
    EXPECT_EQ(client.Post(Url("/status")).status, 405);
}

TEST_P(DispatcherAdmin, LookingMakesNoMailboxAndCountsAsNoPoll) {
    auto s = TestSettings();
    s.lingerMs = 300;
    StartDispatcher(s);
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "x").status, 200);
    Get("mailboxes/ghost", 404);
    // Asked about over and over, bob's mailbox still lingers out: looking
    // is no poll.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    long status = 200;
    DispatcherClient looker;
    while (status == 200 && std::chrono::steady_clock::now() < until) {
        status = looker.Get(Url("/admin/mailboxes/bob")).status;
        EXPECT_TRUE(status == 200 || status == 404) << status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 404);
    EXPECT_EQ(Metrics().mailboxes, 0u);
    EXPECT_EQ(Metrics().mailboxesDropped, 1u);
}

TEST_P(DispatcherAdmin, ServerTellsVersionStoreLimitsAndCounters) {
    auto s = TestSettings();
    s.pathPrefix = "/qor/";
    s.mailboxMaxMessages = 77;
    s.maxConnections = 99;
    StartDispatcher(s);
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "hello").status, 200);

    const json::value v = Get("server");
    EXPECT_FALSE(v.at("version").as_string().empty());
    if (GetParam() == StoreKind::Memory) {
        EXPECT_EQ(v.at("store").as_string(), "memory");
    } else {
        EXPECT_EQ(v.at("store").as_string().subview().substr(0, 9), "redis at ");
    }
    EXPECT_EQ(v.at("path").as_string(), "/qor");
    EXPECT_FALSE(v.at("tls").as_bool());
    EXPECT_GE(v.at("uptime_ms").as_int64(), 0);
    EXPECT_GE(v.at("now_ms").as_int64(), v.at("started_ms").as_int64());
    EXPECT_EQ(v.at("threads").at("io").as_int64(), static_cast<std::int64_t>(TestThreads()));
    EXPECT_GE(v.at("threads").at("process").as_int64(), 2);  // the test's and the I/O thread
    EXPECT_GE(v.at("connections").at("open").as_int64(), 1);
    EXPECT_EQ(v.at("connections").at("max").as_int64(), 99);
    EXPECT_EQ(v.at("limits").at("mailbox_max_messages").as_int64(), 77);
    EXPECT_EQ(v.at("limits").at("hold_ms").as_int64(), s.holdMs);
    EXPECT_EQ(v.at("gauges").at("queued_bytes").as_int64(), 5);
    EXPECT_EQ(v.at("counters").at("messages_queued_total").as_int64(), 1);
    EXPECT_FALSE(v.at("auth").at("tokens").as_bool());
    // Nothing is left out once the send was answered; nothing refused busy.
    EXPECT_TRUE(v.at("store_link").at("up").as_bool());
    EXPECT_EQ(v.at("store_link").at("busy_total").as_int64(), 0);
    EXPECT_GE(v.at("store_link").at("in_flight").as_int64(), 0);
    EXPECT_EQ(v.at("limits").at("store_busy_ms").as_int64(), 200);
}

TEST_F(DispatcherAdminHttp, StatusPageIsOneSelfContainedPageUnderAStrictPolicy) {
    auto s = TestSettings();
    s.pathPrefix = "p2p";
    StartDispatcher(s);
    DispatcherClient client;
    const auto a = client.Get(Url("/status"));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = a.Header("Content-Security-Policy");
    // Its own inline script and style by hash, requests to its own origin.
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_NE(a.body.find("<canvas"), std::string::npos);
    // Nothing from elsewhere: no address of another host, no file beside it.
    for (const char* outside : {"http://", "https://", "src=\"", "<link rel=\"stylesheet"})
        EXPECT_EQ(a.body.find(outside), std::string::npos) << outside;
}

}  // namespace
