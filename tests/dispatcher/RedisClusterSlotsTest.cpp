// The cluster's key slots, the slot map read from CLUSTER SHARDS replies
// (fed through hiredis' own reply reader), the MOVED/ASK redirects, and the
// redis-cluster:// seed list. No server: the same slots are checked against
// a real cluster's CLUSTER KEYSLOT in RedisClusterLinkTest.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>

#include "dispatcher/store/redis/QORRedisClusterSlots.h"
#include "dispatcher/store/redis/QORRedisEndpoint.h"

namespace {

using Slots = QORRedisClusterSlots;

// Frees the whole reply tree: freeReplyObject also releases nested elements, so a ReplyPtr to the
// outermost array owns every shard and node in it, and raw pointers taken from it die with it.
struct FreeReply {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

// Reply reads RESP text as hiredis would from a socket.
ReplyPtr Reply(const std::string& resp) {
    // The order is feed, get, then free the reader. A completed reply belongs to the caller once
    // redisReaderGetReply hands it out, so freeing the reader here leaves it intact.
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, resp.data(), resp.size());
    void* out = nullptr;
    const int rc = redisReaderGetReply(reader, &out);
    redisReaderFree(reader);
    // Two checks, because hiredis reports two different outcomes: malformed RESP makes rc an
    // error, while RESP that merely stops early gives REDIS_OK with a null reply.
    EXPECT_EQ(rc, REDIS_OK);
    EXPECT_NE(out, nullptr) << "incomplete RESP in the test";
    return ReplyPtr(static_cast<redisReply*>(out));
}

// RESP bulk string: the prefix is the byte length, so "id" becomes "$2\r\nid\r\n". Taking it from
// s.size() keeps the long and odd test values well formed.
std::string Bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}
std::string Int(long long v) { return ":" + std::to_string(v) + "\r\n"; }

// A node as Redis 7.0 describes it in CLUSTER SHARDS.
std::string NodeResp(int port, const std::string& role, const std::string& health = "online",
                     const std::string& endpoint = "127.0.0.1") {
    // The 14 counts seven names and their seven values; a field added here must raise it by two,
    // or the reader splits the elements wrongly. The ip stays fixed while the endpoint varies, so
    // a test can tell which of them the parser used.
    return "*14\r\n" + Bulk("id") + Bulk(std::string(40, 'a')) + Bulk("port") + Int(port) +
           Bulk("ip") + Bulk("127.0.0.1") + Bulk("endpoint") + Bulk(endpoint) + Bulk("role") +
           Bulk(role) + Bulk("replication-offset") + Int(0) + Bulk("health") + Bulk(health);
}

// Ranges go out as one flat array of first and last slots, both inclusive, hence the doubled
// count: {0, 100} and {102, 5460} become "*4" followed by 0, 100, 102, 5460. No ranges gives "*0",
// a shard that owns nothing.
std::string ShardResp(const std::vector<std::pair<int, int>>& ranges,
                      const std::vector<std::string>& nodes) {
    std::string s = "*4\r\n" + Bulk("slots") + "*" + std::to_string(ranges.size() * 2) + "\r\n";
    for (auto [a, b] : ranges) s += Int(a) + Int(b);
    s += Bulk("nodes") + "*" + std::to_string(nodes.size()) + "\r\n";
    for (const auto& n : nodes) s += n;
    return s;
}

// Outermost array of the reply. The shards must already be encoded, and their order here is the
// order the map tests index by.
std::string ShardsResp(const std::vector<std::string>& shards) {
    std::string s = "*" + std::to_string(shards.size()) + "\r\n";
    for (const auto& x : shards) s += x;
    return s;
}

// 0x31C3 is 12739, below 16384, so the same number shows up as the slot of "123456789" in the next
// test.
TEST(RedisClusterSlots, Crc16MatchesTheXmodemCheckValue) {
    EXPECT_EQ(Slots::Crc16("123456789"), 0x31C3);
    EXPECT_EQ(Slots::Crc16(""), 0);
}

// Values from redis-server 7.0.15's CLUSTER KEYSLOT.
TEST(RedisClusterSlots, SlotsFollowTheHashTagRules) {
    const struct {
        const char* key;
        unsigned slot;
    } cases[] = {
        {"123456789", 12739},
        {"foo", 12182},
        {"bar", 5061},
        {"{user1000}.following", 3443},  // the tag alone
        {"foo{bar}{zap}", 5061},         // the first tag: "bar"
        {"foo{}{bar}", 8363},            // empty first tag: the whole key
        {"foo{{bar}}zap", 4015},         // tag "{bar": from the first '{' to the first '}'
        {"{}", 15257},
        {"a{b", 13340},  // unclosed: the whole key
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Slots::SlotOf(c.key), c.slot) << "key '" << c.key << "'";
}

TEST(RedisClusterSlots, MapFromRedisSevenShardsReply) {
    // The shards are deliberately not in slot order, and slot 101 is left in no range so that a
    // gap can be tested.
    auto reply = ShardsResp({
        ShardResp({{5461, 10922}}, {NodeResp(7001, "master"), NodeResp(7004, "replica")}),
        ShardResp({{0, 100}, {102, 5460}},
                  {NodeResp(7003, "replica", "loading"), NodeResp(7000, "master")}),
        // After a failover: the old primary is a failed replica.
        ShardResp({{10923, 16383}}, {NodeResp(7002, "replica", "fail"), NodeResp(7005, "master")}),
        ShardResp({}, {NodeResp(7006, "master")}),  // no slots: serves nothing
    });
    std::string why;
    // The parsed reply is a temporary, freed at the end of this statement. All the checks below
    // read the map afterwards, so the map has to hold its own copies of hosts and ports.
    auto map = Slots::FromShards(Reply(reply).get(), &why);
    ASSERT_TRUE(map) << why;
    ASSERT_EQ(map->Shards().size(), 3u);
    // The ranges add up to 101 + 5359 + 5462 + 5461 = 16383 slots, one short of the full count
    // because of slot 101.
    EXPECT_EQ(map->Covered(), Slots::kSlots - 1);
    EXPECT_EQ(map->Owner(101), nullptr);
    EXPECT_EQ(map->Owner(0)->Text(), "127.0.0.1:7000");
    EXPECT_EQ(map->Owner(5460)->Text(), "127.0.0.1:7000");
    EXPECT_EQ(map->Owner(5461)->Text(), "127.0.0.1:7001");
    EXPECT_EQ(map->Owner(16383)->Text(), "127.0.0.1:7005");
    // One past the last slot gives null, as an unowned slot does, so callers must test the pointer
    // before using it.
    EXPECT_EQ(map->Owner(Slots::kSlots), nullptr);
    // Failed replicas are left out; one still loading is listed.
    EXPECT_EQ(map->Shards()[0].replicas.size(), 1u);
    EXPECT_EQ(map->Shards()[1].replicas.size(), 1u);
    EXPECT_TRUE(map->Shards()[2].replicas.empty());

    // MOVED to a known primary, and to one the map does not know yet.
    map->Move(101, Slots::Node{"127.0.0.1", 7001});
    EXPECT_EQ(map->Owner(101)->Text(), "127.0.0.1:7001");
    map->Move(0, Slots::Node{"::1", 7009});
    // Move changes a single slot: 0 goes to the new node while its neighbour 1 stays on 7000. Text
    // puts brackets round an IPv6 host to keep its colons apart from the port's.
    EXPECT_EQ(map->Owner(0)->Text(), "[::1]:7009");
    EXPECT_EQ(map->Owner(1)->Text(), "127.0.0.1:7000");
    // Only the move of 101 raised the count, since it filled the gap; slot 0 had an owner already.
    EXPECT_EQ(map->Covered(), Slots::kSlots);
}

TEST(RedisClusterSlots, UnknownEndpointFallsBackToTheIp) {
    auto reply = ShardsResp({ShardResp({{0, 16383}}, {NodeResp(7000, "master", "online", "?")})});
    auto map = Slots::FromShards(Reply(reply).get(), nullptr);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Owner(7)->Text(), "127.0.0.1:7000");
}

TEST(RedisClusterSlots, MalformedShardsRepliesAreRefusedWithAReason) {
    // Ranges are inclusive at both ends, which is why 0-10 and 10-20 clash on slot 10, and why
    // 16384 is already out of bounds.
    const struct {
        std::string resp;
        const char* reason;
    } cases[] = {
        {"-ERR This instance has cluster support disabled\r\n", "cluster support disabled"},
        {Bulk("shards"), "not a list of shards"},
        {ShardsResp({"*2\r\n" + Bulk("slots") + "*0\r\n"}), "has no nodes"},
        {ShardsResp({ShardResp({{0, 16384}}, {NodeResp(7000, "master")})}), "bad slot range"},
        {ShardsResp({ShardResp({{10, 5}}, {NodeResp(7000, "master")})}), "bad slot range"},
        {ShardsResp({"*4\r\n" + Bulk("slots") + "*1\r\n" + Int(0) + Bulk("nodes") + "*0\r\n"}),
         "not a list of ranges"},
        {ShardsResp({ShardResp({{0, 10}}, {NodeResp(7000, "master")}),
                     ShardResp({{10, 20}}, {NodeResp(7001, "master")})}),
         "slot 10 has two owners"},
        {ShardsResp({ShardResp({{0, 10}}, {NodeResp(7000, "master"), NodeResp(7001, "master")})}),
         "two primaries"},
        {ShardsResp({ShardResp({{0, 10}}, {NodeResp(0, "master")})}), "no usable port"},
        {ShardsResp(
             {ShardResp({{0, 10}}, {NodeResp(7000, "master", "online", std::string(300, 'h'))})}),
         "too long"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so that a reason left by an earlier one cannot satisfy the
        // search.
        std::string why;
        EXPECT_FALSE(Slots::FromShards(Reply(c.resp).get(), &why)) << c.reason;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    std::string why;
    EXPECT_FALSE(Slots::FromShards(nullptr, &why));
    // More shards than the bound.
    std::string many = "*" + std::to_string(Slots::kMaxShards + 1) + "\r\n";
    // The <= matches the header's kMaxShards + 1. One element fewer would leave the RESP
    // incomplete, and the null reply would be refused without the bound being tested.
    for (std::size_t i = 0; i <= Slots::kMaxShards; ++i) many += "*0\r\n";
    EXPECT_FALSE(Slots::FromShards(Reply(many).get(), &why));
    EXPECT_NE(why.find("more than"), std::string::npos) << why;
}

TEST(RedisClusterSlots, RedirectsAreParsedAndOtherErrorsAreNot) {
    // The node is compared in Text form, so an IPv6 address sent bare, "::1:7000", is split at its
    // last colon and comes back bracketed. In the refused cases kind, slot and node are only
    // fillers.
    const struct {
        const char* error;
        bool ok;
        Slots::Redirect::Kind kind;
        unsigned slot;
        const char* node;
    } cases[] = {
        {"MOVED 3999 127.0.0.1:6381", true, Slots::Redirect::Kind::Moved, 3999, "127.0.0.1:6381"},
        {"ASK 16383 10.0.0.7:7000", true, Slots::Redirect::Kind::Ask, 16383, "10.0.0.7:7000"},
        {"MOVED 1 ::1:7000", true, Slots::Redirect::Kind::Moved, 1, "[::1]:7000"},
        {"MOVED 1 [::1]:7000", true, Slots::Redirect::Kind::Moved, 1, "[::1]:7000"},
        {"MOVED 16384 127.0.0.1:6381", false, {}, 0, ""},
        {"MOVED -1 127.0.0.1:6381", false, {}, 0, ""},
        {"MOVED 12 127.0.0.1:0", false, {}, 0, ""},
        {"MOVED 12 127.0.0.1:65536", false, {}, 0, ""},
        {"MOVED 12 :6381", false, {}, 0, ""},  // a node that does not know its address
        {"MOVED 12 127.0.0.1", false, {}, 0, ""},
        {"MOVED 12", false, {}, 0, ""},
        {"ASKING 12 127.0.0.1:1", false, {}, 0, ""},
        {"TRYAGAIN Multiple keys request during rehashing of slot", false, {}, 0, ""},
        {"CLUSTERDOWN The cluster is down", false, {}, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = Slots::ParseRedirect(c.error);
        // Asserted before the skip below, so a redirect that fails to parse cannot slip past as a
        // refused case. "ASKING" shows that the whole word must match, not just the prefix "ASK".
        ASSERT_EQ(bool(r), c.ok) << c.error;
        if (!r) continue;
        EXPECT_EQ(r->kind, c.kind) << c.error;
        EXPECT_EQ(r->slot, c.slot) << c.error;
        EXPECT_EQ(r->node.Text(), c.node) << c.error;
    }
}

TEST(RedisClusterSeeds, SeedListsParse) {
    std::string why;
    // The list mixes IPv4, bracketed IPv6, a host name and an address without a port, which gets
    // 6379. Seeds keep the order they were written in.
    auto seeds = QORRedisEndpoint::ParseClusterSeeds(
        "redis-cluster://127.0.0.1:7000,[::1]:7001,redis.example:7002,10.1.1.1", &why);
    ASSERT_TRUE(seeds) << why;
    ASSERT_EQ(seeds->size(), 4u);
    EXPECT_EQ((*seeds)[0].Text(), "redis://127.0.0.1:7000");
    EXPECT_EQ((*seeds)[1].Text(), "redis://[::1]:7001");
    EXPECT_EQ((*seeds)[2].host, "redis.example");
    EXPECT_EQ((*seeds)[3].port, 6379);
    for (const auto& s : *seeds) {
        EXPECT_FALSE(s.unixSocket);
        EXPECT_EQ(s.db, 0u);
    }
}

TEST(RedisClusterSeeds, BadSeedListsAreRefusedWithAReason) {
    // Builds the longest accepted list, ports 7000 to 7015. The ports differ because a repeated
    // seed is refused, and the first entry gets no comma because that would make an empty seed.
    std::string sixteen = "redis-cluster://";
    for (int i = 0; i < 16; ++i)
        sixteen += (i ? "," : "") + ("127.0.0.1:" + std::to_string(7000 + i));
    // A space after a comma is refused with the same reason as a path or query. The 1100-letter
    // host is there to exceed the limit on the text's length.
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"redis-cluster://", "no seed node"},
        {"redis-cluster://127.0.0.1:7000,", "empty seed"},
        {"redis-cluster://,127.0.0.1:7000", "empty seed"},
        {"redis-cluster://127.0.0.1:7000,,127.0.0.1:7001", "empty seed"},
        {"redis-cluster://127.0.0.1:0", "bad port '0'"},
        {"redis-cluster://127.0.0.1:65536", "bad port '65536'"},
        {"redis-cluster://127.0.0.1:70x", "bad port '70x'"},
        {"redis-cluster://127.0.0.1:", "bad port ''"},
        {"redis-cluster://:7000", "missing host"},
        {"redis-cluster://[::1:7000", "unclosed '['"},
        {"redis-cluster://[::1]7000", "expected ':'"},
        {"redis-cluster://user:pw@127.0.0.1:7000", "credentials"},
        {"redis-cluster://127.0.0.1:7000/2", "no database"},
        {"redis-cluster://127.0.0.1:7000?db=1", "no database"},
        {"redis-cluster://127.0.0.1:7000, 127.0.0.1:7001", "no database"},
        {"redis-cluster://127.0.0.1:7000,127.0.0.1:7000", "named twice"},
        {sixteen + ",127.0.0.1:8000", "more than 16 seeds"},
        {"redis-cluster://" + std::string(1100, 'a'), "longer than 1024"},
        {"redis://127.0.0.1:7000", "unknown store"},
        {"unix:///tmp/redis.sock", "unknown store"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(QORRedisEndpoint::ParseClusterSeeds(c.text, &why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
        // Whatever the specific reason, the message must also name the expected form, so that
        // someone with a bad setting sees how to write it.
        EXPECT_NE(why.find("expected redis-cluster://"), std::string::npos) << why;
    }
    // Exactly sixteen seeds pass, which pins the bound from the other side; the null also shows
    // that the reason is optional.
    EXPECT_TRUE(QORRedisEndpoint::ParseClusterSeeds(sixteen, nullptr));
}

}  // namespace
