// The qor-msgdispatcher program as a child process: how it stops, and how
// it holds up against one client that tries to use up its descriptors,
// connections, memory or mailbox names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/QORChildProcess.h"
#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherProcess.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/RedisTestServer.h"
#include "tests/support/QORDocRecipe.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestPort.h"
#include "tests/support/QORTestTlsConnection.h"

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

// The words of a command line, its program's name checked and replaced by
// the one built here; empty when it names another program.
std::vector<std::string> ProgramWords(const std::string& line) {
    std::vector<std::string> words = QORDocRecipe::Words(line);
    if (words.empty() ||
        (words[0] != "qor-msgdispatcher" && words[0] != "build/bin/qor-msgdispatcher"))
        return {};
    words[0] = QOR_DISPATCHER_PROGRAM;
    return words;
}

// The command lines docs/dispatcher.md shows, run as the page has them. The
// test changes only what names the reader's own: files (Redis's socket, the
// state file, the certificate and key), and these two:
// - the Redis at 10.0.0.5:6379 becomes a private redis-server that this test
//   starts on a free loopback port, since no test may reach another host;
// - a fixed port (8080, 8443) becomes 0, since two copies of this suite run
//   at once (and the machine may have a server of its own there);
// - `--listen 0.0.0.0` becomes 127.0.0.1, since a test serves on loopback
//   only (the flag's parsing and the start line are what the line shows).
// Every dispatcher is also told --port 0 and a port file ahead of the
// page's flags; a line that names either overrides them, as on any command
// line.
TEST(DispatcherProcessDocs, TheCommandLinesOfThePageRun) {
    QORTempFolder folder("qor-doc-lines");
    ASSERT_FALSE(folder.Path().empty());
    const int redisPort = QORTestPort::Free();
    ASSERT_NE(redisPort, 0);
    RedisTestServer redis(RedisTestServer::Options{.tcpPort = redisPort});
    ASSERT_TRUE(redis.Start()) << "redis-server did not start";
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    struct Recipe {
        const char* marker;
        std::size_t line;  // of the block
        QORDocRecipe::Changes changes;
        const char* logged;  // in the start line
        bool tls = false;
    };
    const std::vector<Recipe> recipes = {
        {"dispatcher-running-it", 0, {}, "path \"/\""},
        {"dispatcher-running-it", 1, {{"/tmp/port", folder.Path() + "/port"}}, "port "},
        {"dispatcher-running-it",
         2,
         {{"/var/lib/qor/mailboxes", folder.Path() + "/mailboxes"},
          {"--listen 0.0.0.0", "--listen 127.0.0.1"}},
         "listening on 127.0.0.1"},
        {"dispatcher-tls",
         0,
         {{"--port 8443", "--port 0"},
          {"--listen 0.0.0.0", "--listen 127.0.0.1"},
          {"/etc/qor/cert.pem", certs.serverCert},
          {"/etc/qor/key.pem", certs.serverKey}},
         "(https)",
         true},
        {"dispatcher-redis",
         0,
         {{"10.0.0.5:6379", redis.TcpAddress()},
          {"--port 8080", "--port 0"},
          {"--listen 0.0.0.0", "--listen 127.0.0.1"}},
         "store redis://127.0.0.1:"},
        {"dispatcher-redis", 1, {{"/run/redis/redis.sock", redis.Socket()}}, "store unix://"},
        {"dispatcher-behind-nginx", 0, {}, "path \"/qor\""},
        {"dispatcher-behind-nginx-certificates", 0, {}, "auth forwarded-client-certificates"},
    };
    for (const Recipe& r : recipes) {
        SCOPED_TRACE(std::string(r.marker) + ", line " + std::to_string(r.line));
        std::string error;
        const std::string block = QORDocRecipe::Block("dispatcher.md", r.marker, "sh", &error);
        ASSERT_FALSE(block.empty()) << error;
        const std::vector<std::string> lines = QORDocRecipe::CommandLines(block);
        ASSERT_LT(r.line, lines.size());
        const std::string line = QORDocRecipe::Substitute(lines[r.line], r.changes, &error);
        ASSERT_FALSE(line.empty()) << error;
        std::vector<std::string> args = ProgramWords(line);
        ASSERT_FALSE(args.empty()) << line;
        args.erase(args.begin());
        DispatcherProcess dispatcher(args);
        ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
        // Healthy once its store is reached (Redis: a link made after the start).
        std::vector<int> statuses;
        const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        for (int i = 0; i < 100 && statuses != std::vector<int>{200}; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (r.tls) {
                QORTestTlsConnection c(dispatcher.Port(), certs.caFile);
                ASSERT_TRUE(c.Send(health)) << c.Error();
                statuses = RawConnection::Statuses(c.ReadToClose());
            } else {
                RawConnection c(dispatcher.Port());
                ASSERT_TRUE(c.Send(health));
                statuses = RawConnection::Statuses(c.ReadToClose());
            }
        }
        EXPECT_EQ(statuses, std::vector<int>{200}) << dispatcher.Log();
        EXPECT_NE(dispatcher.Log().find(r.logged), std::string::npos) << dispatcher.Log();
    }
}

// Whether `lines` are the lines of `pattern` in order, where a pattern line
// "..." stands for any number of lines.
bool MatchesWithGaps(const std::vector<std::string>& pattern,
                     const std::vector<std::string>& lines) {
    std::size_t at = 0;
    bool gap = false;
    for (const std::string& p : pattern) {
        if (p == "...") {
            gap = true;
            continue;
        }
        while (gap && at < lines.size() && lines[at] != p) ++at;
        if (at == lines.size() || lines[at] != p) return false;
        ++at;
        gap = false;
    }
    return gap || at == lines.size();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The page's sample configuration file, checked with --check-config as the
// page shows: the program prints what the page prints, and the file's
// settings are the ones it would run with. The file, the key file and the
// Redis are the test's own (a free loopback port nothing listens on stands
// for 6379, where this machine may run a Redis that must not answer).
TEST(DispatcherProcessDocs, TheSampleConfigurationChecksAsThePageShows) {
    QORTempFolder folder("qor-doc-config");
    ASSERT_FALSE(folder.Path().empty());
    std::string error;
    const std::string file =
        QORDocRecipe::Block("dispatcher.md", "dispatcher-config-file", "", &error);
    ASSERT_FALSE(file.empty()) << error;
    const std::string config = folder.Path() + "/qor-msgdispatcher.conf";
    std::ofstream(config) << file;
    const std::string keys = folder.Path() + "/auth-key-file";
    std::string output;
    ASSERT_EQ(QORChildProcess::Run({QOR_DISPATCHER_PROGRAM, "new-key", "--out", keys}, 10s, &output,
                                   &error),
              0)
        << output << error;
    const int redisPort = QORTestPort::Free();
    ASSERT_NE(redisPort, 0);
    const QORDocRecipe::Changes changes = {
        {"/etc/qor-msgdispatcher.conf", config},
        {"/run/credentials/qor-msgdispatcher.service/auth-key-file", keys},
        {"127.0.0.1:6379", "127.0.0.1:" + std::to_string(redisPort)},
    };

    const std::string command =
        QORDocRecipe::Block("dispatcher.md", "dispatcher-check-config", "sh", &error);
    ASSERT_FALSE(command.empty()) << error;
    const std::vector<std::string> lines = QORDocRecipe::CommandLines(command);
    ASSERT_EQ(lines.size(), 1u) << command;
    const std::string line = QORDocRecipe::Substitute(lines[0], changes, &error);
    ASSERT_FALSE(line.empty()) << error;
    const std::vector<std::string> args = ProgramWords(line);
    ASSERT_FALSE(args.empty()) << line;
    output.clear();
    EXPECT_EQ(QORChildProcess::Run(args, 10s, &output, &error), 1) << output << error;

    std::string expected =
        QORDocRecipe::Block("dispatcher.md", "dispatcher-check-config-output", "", &error);
    ASSERT_FALSE(expected.empty()) << error;
    for (const auto& [from, to] : changes) {
        ASSERT_NE(expected.find(from), std::string::npos) << from;
        expected = ReplaceAll(expected, from, to);
    }
    std::vector<std::string> pattern, printed;
    for (std::istringstream in(expected); std::getline(in, error);) pattern.push_back(error);
    for (std::istringstream in(output); std::getline(in, error);) printed.push_back(error);
    EXPECT_TRUE(MatchesWithGaps(pattern, printed)) << "the page shows:\n"
                                                   << expected << "the program printed:\n"
                                                   << output;
    // Every setting of the file is one the program would run with.
    std::istringstream settings(file);
    for (std::string setting; std::getline(settings, setting);) {
        if (setting.empty() || setting[0] == '#') continue;
        EXPECT_NE(std::find(printed.begin(), printed.end(), setting), printed.end()) << setting;
    }
}

// The page's token recipes, run by the shell in a folder of the test's own,
// with the program built here first on PATH: the key file is the test's
// (/etc/qor/keys on the page), and the lines that end in "..." (a start
// with the reader's other flags) are the dispatcher the test starts with
// that key file, its path p2p for the admin request the page shows next.
// Each token made is then one the dispatcher takes for what the page says.
TEST(DispatcherProcessDocs, TheTokenRecipesMakeTokensTheDispatcherTakes) {
    QORTempFolder folder("qor-doc-tokens");
    ASSERT_FALSE(folder.Path().empty());
    const std::string keys = folder.Path() + "/keys";
    const std::string program = QOR_DISPATCHER_PROGRAM;
    const std::string bin = program.substr(0, program.rfind('/'));
    // Runs `marker`'s block (its lines without "..."), with `changes`:
    // standard output and error, and whether it exited 0.
    auto run = [&](const char* marker, QORDocRecipe::Changes changes, std::string* output) {
        std::string error;
        const std::string block = QORDocRecipe::Block("dispatcher.md", marker, "sh", &error);
        if (block.empty()) {
            ADD_FAILURE() << error;
            return false;
        }
        std::string script;
        for (const std::string& line : QORDocRecipe::CommandLines(block)) {
            if (line.find("...") == std::string::npos) script += line + "\n";
        }
        changes.push_back({"/etc/qor/keys", keys});
        for (const auto& [from, to] : changes) script = ReplaceAll(script, from, to);
        const std::string shell =
            "set -e\ncd '" + folder.Path() + "'\nPATH='" + bin + "':$PATH\n" + script;
        output->clear();
        const int code = QORChildProcess::Run({"bash", "-c", shell}, 20s, output, &error);
        EXPECT_EQ(code, 0) << marker << ": " << *output << error;
        return code == 0;
    };
    auto token = [&](const std::string& file) {
        std::ifstream in(folder.Path() + "/" + file);
        std::string t;
        std::getline(in, t);
        return t;
    };
    std::string output;
    ASSERT_TRUE(run("dispatcher-tokens", {}, &output));
    struct stat st {};
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder.Path() + "/bob.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bob30d = token("bob.token");
    ASSERT_TRUE(run("dispatcher-admin-tokens", {}, &output));
    const std::string admin = token("admin.token");
    // The second line prints its token.
    const std::size_t at = output.rfind("qor1admin.");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string carol = output.substr(at, output.find('\n', at) - at);
    ASSERT_TRUE(run("dispatcher-token-rights", {}, &output));
    const std::string bobRights = token("bob.token");
    ASSERT_TRUE(run("dispatcher-token-renew", {}, &output));
    const std::string bob1h = token("bob.token");

    DispatcherProcess dispatcher({"--auth-key-file", keys, "--path", "p2p"});
    ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
    auto status = [&](const std::string& method, const std::string& path,
                      const std::string& bearer) {
        RawConnection c(dispatcher.Port());
        const std::string body = method == "POST" ? "m" : "";
        c.Send(method + " /p2p/" + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
               "Authorization: Bearer " + bearer +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return Status(c.ReadToClose());
    };
    const struct {
        const char* what;
        std::string method, path, bearer;
        int status;
    } uses[] = {
        {"bob's token sends", "POST", "msgreceiver/peer/carol", bob30d, 200},
        {"bob's token is no admin's", "GET", "admin/server", bob30d, 403},
        {"the admin token", "GET", "admin/server", admin, 200},
        {"carol's admin token", "GET", "admin/server", carol, 200},
        {"bob's rights take alice", "POST", "msgreceiver/peer/alice", bobRights, 200},
        {"bob's rights take ops/", "POST", "msgreceiver/peer/ops%2Fone", bobRights, 200},
        {"bob's rights leave carol out", "POST", "msgreceiver/peer/carol", bobRights, 403},
        {"the renewed token", "POST", "msgreceiver/peer/carol", bob1h, 200},
    };
    for (const auto& u : uses) {
        EXPECT_EQ(status(u.method, u.path, u.bearer), u.status) << u.what;
    }
    ASSERT_TRUE(run("dispatcher-admin-curl",
                    {{"127.0.0.1:8080", "127.0.0.1:" + std::to_string(dispatcher.Port())}},
                    &output));
    EXPECT_NE(output.find("{\"mailboxes\":["), std::string::npos) << output;
    EXPECT_NE(output.find("\"limit\":2"), std::string::npos) << output;
}

}  // namespace
