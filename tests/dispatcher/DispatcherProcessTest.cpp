// The qor-msgdispatcher program as a child process: how it stops, and how
// it holds up against one client that tries to use up its descriptors,
// connections, memory or mailbox names.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/dispatcher/DispatcherProcess.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/RedisTestServer.h"
#include "tests/support/QORDocRecipe.h"

namespace {

using namespace std::chrono_literals;

std::string Request(const std::string& method, const std::string& path, const std::string& body,
                    bool close = true) {
    return method + " " + path + " HTTP/1.1\r\nHost: t\r\n" +
           (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own: the whole answer.
std::string Ask(std::uint16_t port, const std::string& method, const std::string& path,
                const std::string& body = {}) {
    RawConnection c(port);
    if (!c.Send(Request(method, path, body))) return {};
    return c.ReadToClose();
}

int Status(const std::string& answer) {
    auto s = RawConnection::Statuses(answer);
    return s.empty() ? 0 : s.front();
}

// A value from GET /metrics; -1 when it cannot be had.
long long Metric(std::uint16_t port, const std::string& name) {
    const std::string text = Ask(port, "GET", "/metrics");
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
}

bool WaitForMetric(std::uint16_t port, const std::string& name, long long value) {
    for (int i = 0; i < 500; ++i) {
        if (Metric(port, name) == value) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// VmHWM of process `pid`: the most memory it ever had resident, in KiB;
// -1 when it cannot be read.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

const std::string kPoll = "/msgdispatcher/";
const std::string kPeer = "/msgreceiver/peer/";

TEST(DispatcherProcess, EveryStopSignalAnswersHeldPollsAndSavesTheState) {
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        char tmpl[] = "/tmp/qor-dispatcher-state-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const std::string state = std::string(tmpl) + "/state";
        {
            DispatcherProcess d({"--hold-ms", "20000", "--state-file", state});
            ASSERT_NE(d.Port(), 0) << d.Log();
            ASSERT_EQ(Status(Ask(d.Port(), "POST", kPeer + "bob", "kept")), 200);
            RawConnection held(d.Port());
            ASSERT_TRUE(held.Send(Request("POST", kPoll + "alice", {})));
            ASSERT_TRUE(WaitForMetric(d.Port(), "qor_dispatcher_held_polls", 1));

            d.Signal(signal);
            const auto status = d.Wait(5s);
            ASSERT_TRUE(status) << "still running";
            ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
            EXPECT_EQ(WEXITSTATUS(*status), 0) << d.Log();
            EXPECT_EQ(Status(held.ReadToClose()), 200);
            EXPECT_NE(d.Log().find(std::string(sigabbrev_np(signal)) + ", stopping"),
                      std::string::npos)
                << d.Log();
        }
        // The message comes back from the state file.
        DispatcherProcess again({"--state-file", state});
        ASSERT_NE(again.Port(), 0) << again.Log();
        const std::string answer = Ask(again.Port(), "POST", kPoll + "bob");
        EXPECT_NE(answer.find("\r\n\r\nkept"), std::string::npos) << answer;
        std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
    }
}

TEST(DispatcherProcess, RaisesItsOpenFileLimitToTheHardLimit) {
    DispatcherProcess d({}, {}, DispatcherProcess::OpenFiles(64, 512));
    ASSERT_NE(d.Port(), 0) << d.Log();
    std::ifstream limits("/proc/" + std::to_string(d.Pid()) + "/limits");
    std::string line;
    bool found = false;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        found = true;
        EXPECT_TRUE(std::regex_search(line, std::regex("files\\s+512\\s+512"))) << line;
    }
    EXPECT_TRUE(found);
}

// Under a low open-file limit, connections past the cap are told 503 at
// once instead of waiting for an answer that never comes.
TEST(DispatcherProcess, CapFitsTheOpenFileLimitSoNewcomersGet503) {
    // Many I/O threads, whatever the machine: each one's event loop holds
    // descriptors of its own, which the fit must leave room for.
    DispatcherProcess d({"--max-connections", "1000", "--hold-ms", "20000", "--threads", "16"}, {},
                        DispatcherProcess::OpenFiles(128, 128));
    ASSERT_NE(d.Port(), 0) << d.Log();
    std::smatch m;
    const std::string log = d.Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("lowered from 1000 to ([0-9]+)"))) << log;
    const int cap = std::stoi(m[1]);
    ASSERT_GT(cap, 10);
    ASSERT_LT(cap, 128);

    // Held polls are busy: none gives way.
    std::vector<std::unique_ptr<RawConnection>> polls;
    for (int i = 0; i < cap; ++i) {
        polls.push_back(std::make_unique<RawConnection>(d.Port()));
        ASSERT_TRUE(
            polls.back()->Send(Request("POST", kPoll + "p" + std::to_string(i), {}, false)));
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        RawConnection late(d.Port(), 3);
        ASSERT_TRUE(late.Send(Request("POST", "/msgdispatcher", {})));
        const std::string answer = late.ReadToClose();
        ASSERT_EQ(Status(answer), 503) << answer;
        EXPECT_NE(answer.find("too many connections"), std::string::npos);
    }
    EXPECT_EQ(d.Log().find("accept failed"), std::string::npos) << d.Log();
}

// Idle connections cannot shut others out: at the cap the oldest idle one
// is closed for a newcomer, however many the client opens.
TEST(DispatcherProcess, IdleConnectionsGiveWayAtTheCapButHeldPollsDoNot) {
    constexpr int kCap = 20;
    // A long read time-out, so that no idle connection ends by it here.
    DispatcherProcess d({"--max-connections", std::to_string(kCap), "--hold-ms", "20000",
                         "--read-timeout-ms", "60000"});
    ASSERT_NE(d.Port(), 0) << d.Log();
    RawConnection held(d.Port());
    ASSERT_TRUE(held.Send(Request("POST", kPoll + "alice", {}, false)));
    ASSERT_TRUE(WaitForMetric(d.Port(), "qor_dispatcher_held_polls", 1));

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kCap - 1; ++i) idle.push_back(std::make_unique<RawConnection>(d.Port(), 3));
    // Each newcomer is served and stays open; the oldest idle connection
    // makes room for it.
    std::vector<std::unique_ptr<RawConnection>> newcomers;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        newcomers.push_back(std::make_unique<RawConnection>(d.Port()));
        ASSERT_TRUE(newcomers.back()->Send(Request("GET", "/healthz", {}, false)));
        EXPECT_EQ(Status(newcomers.back()->ReadUntil("ok\n")), 200);
        EXPECT_TRUE(idle[round]->ClosedByPeer());
    }
    // A client opening many more idle connections changes nothing.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 3 * kCap; ++i) flood.push_back(std::make_unique<RawConnection>(d.Port()));
    EXPECT_EQ(Status(Ask(d.Port(), "GET", "/healthz")), 200);
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_held_polls"), 1);
    EXPECT_GE(Metric(d.Port(), "qor_dispatcher_connections_evicted_total"), 3 + 3 * kCap);
}

TEST(DispatcherProcess, QueuedBytesAreBoundInAllMailboxesTogether) {
    DispatcherProcess d({"--hold-ms", "50", "--mailbox-max-bytes", "100000"},
                        {{"QOR_DISPATCHER_MAX_QUEUED_BYTES", "1000"}});
    ASSERT_NE(d.Port(), 0) << d.Log();
    const std::string chunk(300, 'x');
    // Spread over names, each far under its own cap.
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(Status(Ask(d.Port(), "POST", kPeer + name, chunk)), 200);
    const std::string refused = Ask(d.Port(), "POST", kPeer + "d", chunk);
    EXPECT_EQ(Status(refused), 503);
    EXPECT_NE(refused.find("dispatcher full"), std::string::npos) << refused;
    // A group send counts once per member: two members, 600 bytes, 100 left.
    ASSERT_EQ(Status(Ask(d.Port(), "POST", kPoll + "m1")), 200);
    ASSERT_EQ(Status(Ask(d.Port(), "POST", kPoll + "m2")), 200);
    EXPECT_EQ(Status(Ask(d.Port(), "POST", "/msgreceiver/group", chunk)), 503);
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_queued_bytes"), 900);
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes"), 5);  // the refused made none

    // A delivered message makes room again: the next request on the poll's
    // connection acknowledges it.
    RawConnection poller(d.Port());
    ASSERT_TRUE(poller.Send(Request("POST", kPoll + "a", {}, false)));
    ASSERT_EQ(Status(poller.ReadUntil(chunk)), 200);
    ASSERT_TRUE(poller.Send(Request("POST", "/msgdispatcher", {})));
    poller.ReadToClose();
    EXPECT_EQ(Status(Ask(d.Port(), "POST", kPeer + "d", chunk)), 200);
}

// Invented names cannot fill the mailbox table for the peers that come
// next: an empty mailbox nobody waits on gives way, the least recently
// polled first.
TEST(DispatcherProcess, FullMailboxTableMakesRoomFromEmptyMailboxes) {
    constexpr int kMax = 50;
    DispatcherProcess d({"--max-mailboxes", std::to_string(kMax), "--hold-ms", "1"});
    ASSERT_NE(d.Port(), 0) << d.Log();
    for (int i = 0; i < kMax; ++i) {
        ASSERT_EQ(Status(Ask(d.Port(), "POST", kPoll + "n" + std::to_string(i))), 200);
    }
    ASSERT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes"), kMax);

    EXPECT_EQ(Status(Ask(d.Port(), "POST", kPoll + "fresh")), 200);  // n0 gives way
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes_evicted_total"), 1);
    EXPECT_EQ(Status(Ask(d.Port(), "POST", kPoll + "n1")), 200);           // n1 is recent now
    EXPECT_EQ(Status(Ask(d.Port(), "POST", kPeer + "other", "hi")), 200);  // n2 gives way
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes_evicted_total"), 2);
    // n1 is still there (a send to it evicts nothing); n2 is not.
    EXPECT_EQ(Status(Ask(d.Port(), "POST", kPeer + "n1", "x")), 200);
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes_evicted_total"), 2);
    EXPECT_EQ(Status(Ask(d.Port(), "POST", kPeer + "n2", "x")), 200);
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes_evicted_total"), 3);
    EXPECT_EQ(Metric(d.Port(), "qor_dispatcher_mailboxes"), kMax);
    // The message sent to "other" was not evicted with anything.
    const std::string answer = Ask(d.Port(), "POST", kPoll + "other");
    EXPECT_NE(answer.find("\r\n\r\nhi"), std::string::npos) << answer;
}

// A connection that sends one line of a request without end is answered
// and closed once the line passes its cap: the dispatcher's memory does not
// grow with what it is sent.
TEST(DispatcherProcess, EndlessLinesOfARequestDoNotGrowItsMemory) {
    constexpr std::size_t kFloodBytes = 200u << 20;
    constexpr long kMaxGrowthKiB = 8 * 1024;
    DispatcherProcess d({});
    ASSERT_NE(d.Port(), 0) << d.Log();
    ASSERT_EQ(Status(Ask(d.Port(), "GET", "/healthz")), 200);
    const std::string head = "POST /msgreceiver/peer/x HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    struct Flood {
        const char* what;
        std::string start;
        std::string unit;  // sent again and again after `start`
        int status;
    };
    const Flood floods[] = {
        {"a chunk extension", chunked + "3;e=", "e", 400},
        {"the digits of a chunk size", chunked + "3", "0", 400},
        {"white space after a chunk size", chunked + "3", " ", 400},
        {"a trailer field", chunked + "3\r\nabc\r\n0\r\nX: ", "t", 431},
        {"small trailer fields", chunked + "3\r\nabc\r\n0\r\n", "a: b\r\n", 431},
        {"a header line", head + "X: ", "h", 431},
    };
    const long before = PeakResidentKiB(d.Pid());
    ASSERT_GT(before, 0);
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.what);
        RawConnection c(d.Port());
        std::size_t sent = 0;
        const std::string answer = c.Flood(f.start, f.unit, kFloodBytes, 30s, &sent);
        EXPECT_EQ(Status(answer), f.status) << answer.substr(0, 300);
        EXPECT_LT(PeakResidentKiB(d.Pid()) - before, kMaxGrowthKiB) << sent << " bytes sent";
    }
    EXPECT_EQ(Status(Ask(d.Port(), "GET", "/healthz")), 200) << d.Log();
}

}  // namespace

namespace {

// The command lines docs/dispatcher.md shows for Redis and behind nginx,
// run as the page has them: only the program's path and Redis's socket are
// the test's own (and the free port, which the program is told apart).
TEST(DispatcherProcessDocs, TheCommandLinesOfThePageRun) {
    RedisTestServer redis;
    ASSERT_TRUE(redis.Start()) << "redis-server did not start";
    struct Recipe {
        const char* marker;
        std::size_t line;  // of the block
        QORDocRecipe::Changes changes;
        const char* logged;  // in the start line
    };
    const std::vector<Recipe> recipes = {
        {"dispatcher-redis", 1, {{"/run/redis/redis.sock", redis.Socket()}}, "store unix://"},
        {"dispatcher-behind-nginx", 0, {}, "path \"/qor\""},
        {"dispatcher-behind-nginx-certificates", 0, {}, "auth forwarded-client-certificates"},
    };
    for (const Recipe& r : recipes) {
        SCOPED_TRACE(r.marker);
        std::string error;
        const std::string block = QORDocRecipe::Block("dispatcher.md", r.marker, "sh", &error);
        ASSERT_FALSE(block.empty()) << error;
        std::vector<std::string> lines;
        std::istringstream in(block);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_LT(r.line, lines.size());
        const std::string line = QORDocRecipe::Substitute(lines[r.line], r.changes, &error);
        ASSERT_FALSE(line.empty()) << error;
        std::istringstream words(line);
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        ASSERT_FALSE(args.empty());
        ASSERT_EQ(args.front(), "qor-msgdispatcher");
        args.erase(args.begin());
        DispatcherProcess dispatcher(args);
        ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
        // Healthy once its store is reached (Redis: a link made after the start).
        std::vector<int> statuses;
        for (int i = 0; i < 100 && statuses != std::vector<int>{200}; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            RawConnection c(dispatcher.Port());
            ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            statuses = RawConnection::Statuses(c.ReadToClose());
        }
        EXPECT_EQ(statuses, std::vector<int>{200}) << dispatcher.Log();
        EXPECT_NE(dispatcher.Log().find(r.logged), std::string::npos) << dispatcher.Log();
    }
}

}  // namespace
