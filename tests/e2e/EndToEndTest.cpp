// The whole system across processes: qor-msgdispatcher and qor-p2p-peer
// programs on loopback, driven through their standard input and output.
// Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/QORPeerLine.h"
#include "apps/QORPeerProcess.h"
#include "apps/QORPeerSignalWatcher.h"
#include "support/QORChildProcess.h"
#include "support/QORSha256.h"
#include "support/QORTempFolder.h"
#include "support/QORThrowawayCa.h"
#include "tests/support/QORTestDispatcherProgram.h"
#include "tests/support/QORTestPort.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// These are upper bounds and not delays: the waits end as soon as the event is there, so a
// generous bound costs time only when something fails.
constexpr milliseconds kStart{10000};   // a program is up
constexpr milliseconds kArrive{10000};  // a message arrives
constexpr milliseconds kEnd{5000};      // a program ends after quit or a signal
// Short holds keep idle polls cheap; the long one proves that quit does not
// wait for a held poll.
constexpr const char* kShortHoldMs = "500";
// Far above the two seconds that the quit test allows and above kEnd, so a quit that waited for
// its poll would show.
constexpr const char* kLongHoldMs = "25000";

// Gives each test a temporary folder and the steps they share: start a peer, check that a send was
// accepted, check the next message. The helpers consume a peer's output lines, so their calls must
// follow the order in which the peer prints them.
class E2E : public ::testing::Test {
  protected:
    // A failed assertion in SetUp keeps the test body from running, so no program starts without a
    // folder.
    void SetUp() override { ASSERT_FALSE(temp_.Path().empty()); }

    // Starts a peer and, with `ping`, waits until its first poll reached the
    // dispatcher (a ping to itself comes back), so that it is a group member.
    std::unique_ptr<QORPeerProcess> StartPeer(const std::string& name, const std::string& url,
                                              std::vector<std::string> extra = {},
                                              bool ping = true) {
        auto peer = std::make_unique<QORPeerProcess>(name);
        std::vector<std::string> args{"--dispatcher", url};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        // WaitReady runs only if the program could be started, so `error` holds the reason of
        // whichever step failed.
        if (!peer->Start(QOR_PEER_PROGRAM, args, InTemp(), &error) ||
            !peer->WaitReady(kStart, &error)) {
            ADD_FAILURE() << error;
            // A null result comes with a recorded failure, but that does not stop the test.
            // Callers must check the pointer before they use it.
            return nullptr;
        }
        // Without the ping the peer may not have polled yet. Callers need this when the mailbox
        // already holds messages or when the peer's token does not fit its name.
        if (!ping) return peer;
        peer->Command("tell " + QORPeerProcess::NameArgument(name) + " ping");
        ExpectSent(*peer);
        auto line = peer->WaitFor({"recv"}, kArrive);
        // The ping has to be the first message received. An older one waiting in the mailbox would
        // come first and fail the start.
        if (!line || line->Get("text") != "ping" || line->Get("from") != name) {
            ADD_FAILURE() << name << " did not hear its own ping";
            return nullptr;
        }
        return peer;
    }

    // Peers start in the test's folder: what they save by default lands
    // there, never in the build tree.
    QORChildProcess::Options InTemp(bool quietStderr = false) const {
        // A peer writes to ./received by default, so its working folder decides where that lands.
        // Tests ask for quietStderr where they expect the program to fail.
        QORChildProcess::Options options;
        options.workingFolder = temp_.Path();
        options.quietStderr = quietStderr;
        return options;
    }

    static void ExpectSent(QORPeerProcess& peer) {
        // Waits for either answer, so a failed send is reported at once with its reason and not as
        // a timeout.
        auto line = peer.WaitFor({"sent", "error"}, kArrive);
        // A fatal assertion leaves only this helper. The calling test goes on, and its next wait
        // may fail as well.
        ASSERT_TRUE(line) << peer.Name() << ": no answer to a send";
        EXPECT_EQ(line->verb, "sent") << peer.Name() << ": " << line->Get("reason");
    }

    // The next received message, which must be `text` from `from`.
    static void ExpectText(QORPeerProcess& receiver, const std::string& from, bool toGroup,
                           const std::string& text) {
        // Takes the next received message, whatever it is, and does not search for a matching one.
        // An extra or repeated message therefore shows up as a mismatch here.
        auto line = receiver.WaitFor({"recv"}, kArrive);
        ASSERT_TRUE(line) << receiver.Name() << " did not receive \"" << text << "\"";
        EXPECT_EQ(line->Get("from"), from);
        EXPECT_EQ(line->Get("to"), toGroup ? "group" : "direct");
        EXPECT_EQ(line->Get("text"), text);
    }

    // Belongs to the fixture, so it outlives the dispatchers and peers, which are local to the
    // test bodies.
    QORTempFolder temp_{"qor-e2e"};
};

TEST_F(E2E, DemoPlaysTheWholeExchange) {
    // Plays the demo over HTTP first and then over HTTPS. Both the exit code and the closing line
    // must be right, so a demo that ends early with code 0 still fails.
    for (bool https : {false, true}) {
        std::vector<std::string> argv{QOR_DEMO_PROGRAM};
        if (https) argv.push_back("--https");
        std::string output;
        std::string error;
        const int code = QORChildProcess::Run(argv, std::chrono::seconds(60), &output, &error);
        EXPECT_EQ(code, 0) << (https ? "--https: " : "") << error << "\n" << output;
        EXPECT_NE(output.find("demo OK"), std::string::npos) << output;
    }
}

TEST_F(E2E, DemoWithTokensOverHttps) {
    std::string output;
    std::string error;
    const int code = QORChildProcess::Run({QOR_DEMO_PROGRAM, "--auth", "--https"},
                                          std::chrono::seconds(60), &output, &error);
    EXPECT_EQ(code, 0) << error << "\n" << output;
    EXPECT_NE(output.find("demo OK"), std::string::npos) << output;
    // Shows that the refusal was really played: the demo could print its closing line without it.
    EXPECT_NE(output.find("mallory (no token) is refused"), std::string::npos) << output;
}

// Runs qor-msgdispatcher with `argv` (a command such as new-key or token);
// its exit code, and in `out` what it printed, without the last newlines.
int RunDispatcherProgram(std::vector<std::string> argv, std::string* out) {
    std::string error;
    argv.insert(argv.begin(), QOR_DISPATCHER_PROGRAM);
    const int code = QORChildProcess::Run(argv, std::chrono::seconds(10), out, &error);
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return code;
}

// The programs' whole set-up with tokens: keys and tokens from
// qor-msgdispatcher, two peers over HTTPS, and peers without the right token.
TEST_F(E2E, TwoPeersWithTokensOverHttps) {
    const std::string folder = temp_.Path();
    const auto run = RunDispatcherProgram;
    std::string key;
    ASSERT_EQ(run({"new-key"}, &key), 0) << key;
    const std::string keys = folder + "/keys";
    { std::ofstream(keys) << key << "\n"; }
    ::chmod(keys.c_str(), 0644);
    std::string out;
    EXPECT_EQ(run({"token", "alice", "--auth-key-file", keys}, &out), 1) << out;
    EXPECT_NE(out.find("chmod 600"), std::string::npos) << out;
    ::chmod(keys.c_str(), 0600);

    std::map<std::string, std::string> tokenFiles;
    for (const std::string name : {"alice", "bob", "short", "admin"}) {
        std::string token;
        std::vector<std::string> args{"token", name,        "--auth-key-file",
                                      keys,    "--expires", name == "short" ? "1s" : "1h"};
        if (name == "admin") args[1] = "--admin";
        ASSERT_EQ(run(args, &token), 0) << token;
        tokenFiles[name] = folder + "/" + name + ".token";
        std::ofstream(tokenFiles[name]) << token << "\n";
        ::chmod(tokenFiles[name].c_str(), 0600);
    }
    // A token with rights to send (qor1r) is checked at start as well.
    {
        std::string token;
        ASSERT_EQ(
            run({"token", "bob", "--may-send", "group,alice", "--auth-key-file", keys}, &token), 0)
            << token;
        ASSERT_EQ(token.rfind("qor1r.", 0), 0u) << token;
        tokenFiles["bob-rights"] = folder + "/bob-rights.token";
        std::ofstream(tokenFiles["bob-rights"]) << token << "\n";
        ::chmod(tokenFiles["bob-rights"].c_str(), 0600);
    }
    EXPECT_EQ(run({"token", "alice", "--auth-key-file", keys, "--expires", "1y"}, &out), 2);
    EXPECT_EQ(run({"token", "--auth-key-file", keys}, &out), 2);

    std::string error;
    auto ca = QORThrowawayCa::Make(folder, "auth", true, &error);
    ASSERT_TRUE(ca) << error;
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, folder);
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--tls-cert", ca->serverCert,
                                  "--tls-key", ca->serverKey, "--auth-key-file", keys},
                                 {.tls = true}));
    auto alice = StartPeer("alice", dispatcher.Url(),
                           {"--ca-file", ca->caFile, "--token-file", tokenFiles["alice"]});
    auto bob = StartPeer("bob", dispatcher.Url(),
                         {"--ca-file", ca->caFile, "--token-file", tokenFiles["bob"]});
    ASSERT_TRUE(alice && bob);
    alice->Command("say with tokens");
    ExpectSent(*alice);
    ExpectText(*bob, "alice", true, "with tokens");
    bob->Command("tell alice back with tokens");
    ExpectSent(*bob);
    ExpectText(*alice, "bob", false, "back with tokens");

    // No token: refused at the probe, so the peer cannot open (exit 3), and
    // says to give one. A token that cannot serve this name (another
    // peer's, an expired one, an admin token) is a usage error (exit 2)
    // before anything is sent: the probe names nobody and would let it
    // through, and every poll after it would be refused. A token file that
    // others can read works, with a warning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // "short" expires
    const std::string readable = folder + "/readable.token";
    {
        std::ifstream in(tokenFiles["alice"]);
        std::ofstream(readable) << in.rdbuf();
    }
    ::chmod(readable.c_str(), 0644);
    struct Refused {
        const char* name;
        std::string tokenFile;
        int code;
        const char* says;
    };
    const Refused refused[] = {
        {"mallory", "", 3, "--token-file"},
        {"short", tokenFiles["short"], 2, "expired"},
        {"bob", tokenFiles["alice"], 2, "for peer \"alice\", not \"bob\""},
        {"alice", tokenFiles["admin"], 2, "admin token"},
        {"alice", tokenFiles["bob-rights"], 2, "for peer \"bob\", not \"alice\""},
        {"bob", tokenFiles["bob-rights"], 0, "ready"},
        {"mallory", folder + "/missing.token", 2, "cannot read"},
        {"alice", readable, 0, "can be read by others"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(std::string(r.name) + " " + r.tokenFile);
        std::vector<std::string> argv{QOR_PEER_PROGRAM, "--name",    r.name,     "--dispatcher",
                                      dispatcher.Url(), "--ca-file", ca->caFile, "--no-files"};
        if (!r.tokenFile.empty()) argv.insert(argv.end(), {"--token-file", r.tokenFile});
        std::string output;
        EXPECT_EQ(QORChildProcess::Run(argv, kStart, &output, &error), r.code) << output;
        EXPECT_NE(output.find(r.says), std::string::npos) << output;
        EXPECT_EQ(output.find("ready") == std::string::npos, r.code != 0) << output;
    }

    // Rotation: a key appended, SIGUSR1, and a token it signed opens a peer.
    std::string next;
    ASSERT_EQ(run({"new-key"}, &next), 0) << next;
    { std::ofstream(keys, std::ios::app) << next << "\n"; }
    std::string carolToken;
    ASSERT_EQ(run({"token", "carol", "--auth-key-file", keys}, &carolToken), 0) << carolToken;
    { std::ofstream(folder + "/carol.token") << carolToken << "\n"; }
    dispatcher.Signal(SIGUSR1);
    bool opened = false;
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
        QORPeerProcess carol("carol");
        ASSERT_TRUE(carol.Start(QOR_PEER_PROGRAM,
                                {"--dispatcher", dispatcher.Url(), "--ca-file", ca->caFile,
                                 "--token-file", folder + "/carol.token"},
                                InTemp(true), &error))
            << error;
        opened = carol.WaitReady(kStart, &error);
        if (opened) {
            EXPECT_EQ(carol.Quit(kEnd), 0);
        } else {
            carol.Process().Wait(kEnd);
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    EXPECT_TRUE(opened) << "the new key was not taken on SIGUSR1";

    EXPECT_EQ(alice->Quit(kEnd), 0);
    EXPECT_EQ(bob->Quit(kEnd), 0);
    EXPECT_TRUE(bob->Backlog("recv").empty());
}

// A token renewed in its file while the peer runs: bob's first token
// expires 3 s after it was made and is replaced after 1 s; he keeps
// receiving past the old expiry, without a restart.
TEST_F(E2E, APeerTakesARenewedTokenFileWithoutARestart) {
    const std::string folder = temp_.Path();
    const auto run = RunDispatcherProgram;
    std::string key;
    ASSERT_EQ(run({"new-key"}, &key), 0) << key;
    const std::string keys = folder + "/keys";
    { std::ofstream(keys) << key << "\n"; }
    ::chmod(keys.c_str(), 0600);
    auto token = [&](const std::string& name, const std::string& expires, const std::string& file) {
        std::string text;
        ASSERT_EQ(run({"token", name, "--auth-key-file", keys, "--expires", expires}, &text), 0)
            << text;
        // Written beside and renamed over, as a renewal job does.
        { std::ofstream(file + ".new") << text << "\n"; }
        ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    };
    const auto firstMade = Clock::now();
    token("bob", "3s", folder + "/bob.token");
    token("alice", "1h", folder + "/alice.token");
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, folder);
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--auth-key-file", keys}));
    auto bob = StartPeer("bob", dispatcher.Url(), {"--token-file", folder + "/bob.token"});
    auto alice = StartPeer("alice", dispatcher.Url(), {"--token-file", folder + "/alice.token"});
    ASSERT_TRUE(alice && bob);

    std::this_thread::sleep_until(firstMade + std::chrono::seconds(1));
    token("bob", "1h", folder + "/bob.token");
    // Past the first token's expiry (whole seconds: up to 4 s after it was made).
    std::this_thread::sleep_until(firstMade + std::chrono::milliseconds(4500));
    alice->Command("tell bob after the renewal");
    ExpectSent(*alice);
    ExpectText(*bob, "alice", false, "after the renewal");
    EXPECT_EQ(alice->Quit(kEnd), 0);
    EXPECT_EQ(bob->Quit(kEnd), 0);
}

// `who` over the admin API: with an admin token it lists the peers polling
// now (and not a name that was only sent to); without one, or with a peer's
// token in its place, one line says what is needed.
TEST_F(E2E, WhoListsThePeersPollingNowWithAnAdminToken) {
    const std::string folder = temp_.Path();
    auto run = [](std::vector<std::string> argv) {
        std::string out, error;
        argv.insert(argv.begin(), QOR_DISPATCHER_PROGRAM);
        EXPECT_EQ(QORChildProcess::Run(argv, std::chrono::seconds(10), &out, &error), 0) << error;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    const std::string keys = folder + "/keys";
    { std::ofstream(keys) << run({"new-key"}) << "\n"; }
    ::chmod(keys.c_str(), 0600);
    auto write = [&](const std::string& name, const std::string& text) {
        const std::string path = folder + "/" + name;
        std::ofstream(path) << text << "\n";
        return path;
    };
    const std::string admin =
        write("admin.token", run({"token", "--admin", "--auth-key-file", keys}));
    std::map<std::string, std::string> tokens;
    for (const std::string name : {"alice", "bob zo\xc3\xab", "carol"})
        tokens[name] = write(name + ".token", run({"token", name, "--auth-key-file", keys}));

    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, folder);
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--auth-key-file", keys}));
    auto alice = StartPeer("alice", dispatcher.Url(),
                           {"--token-file", tokens["alice"], "--admin-token-file", admin});
    auto bob =
        StartPeer("bob zo\xc3\xab", dispatcher.Url(), {"--token-file", tokens["bob zo\xc3\xab"]});
    ASSERT_TRUE(alice && bob);
    alice->Command("tell nobody-polls-this hi");
    ExpectSent(*alice);

    alice->Command("who");
    std::vector<std::string> online;
    for (;;) {
        auto line = alice->WaitFor({"online", "who", "error"}, kArrive);
        ASSERT_TRUE(line) << "no answer to who";
        ASSERT_NE(line->verb, "error") << line->Get("reason");
        if (line->verb == "who") {
            EXPECT_EQ(line->Get("count"), "2");
            break;
        }
        online.push_back(line->Get("name"));
        EXPECT_TRUE(line->Get("poll") == "held" || line->Get("poll") == "between");
    }
    EXPECT_EQ(online, (std::vector<std::string>{"alice", "bob zo\xc3\xab"}));

    // bob has no admin token: one line says what to give.
    bob->Command("who");
    auto refused = bob->WaitFor({"online", "who", "error"}, kArrive);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->verb, "error");
    EXPECT_EQ(refused->Get("op"), "who");
    EXPECT_NE(refused->Get("reason").find("--admin-token-file"), std::string::npos)
        << refused->Get("reason");
    EXPECT_EQ(alice->Quit(kEnd), 0);
    EXPECT_EQ(bob->Quit(kEnd), 0);

    // A peer's token given as the admin token is refused, and says so.
    auto carol =
        StartPeer("carol", dispatcher.Url(),
                  {"--token-file", tokens["carol"], "--admin-token-file", tokens["alice"]}, false);
    ASSERT_TRUE(carol);
    carol->Command("who");
    auto wrong = carol->WaitFor({"online", "who", "error"}, kArrive);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->verb, "error");
    EXPECT_NE(wrong->Get("reason").find("peer's token"), std::string::npos) << wrong->Get("reason");
    EXPECT_EQ(carol->Quit(kEnd), 0);
}

TEST_F(E2E, ManySendersArriveExactlyOnceAndInOrderPerSender) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs}));
    auto inbox = StartPeer("inbox", dispatcher.Url());
    ASSERT_TRUE(inbox);
    constexpr int kSenders = 3;
    constexpr int kEach = 40;  // every fourth one to the group, the rest direct
    std::vector<std::unique_ptr<QORPeerProcess>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(StartPeer("sender" + std::to_string(s), dispatcher.Url()));
        ASSERT_TRUE(senders.back());
    }
    // All at once: the senders run side by side.
    for (int i = 0; i < kEach; ++i) {
        for (auto& sender : senders) {
            const std::string text = sender->Name() + " #" + std::to_string(i);
            sender->Command(i % 4 == 3 ? "say " + text : "tell inbox " + text);
        }
    }
    for (auto& sender : senders)
        for (int i = 0; i < kEach; ++i) ExpectSent(*sender);

    std::map<std::string, int> next;  // per sender, the number expected next
    for (int n = 0; n < kSenders * kEach; ++n) {
        auto line = inbox->WaitFor({"recv"}, kArrive);
        ASSERT_TRUE(line) << "only " << n << " messages arrived";
        const std::string from = line->Get("from");
        const std::string text = line->Get("text");
        EXPECT_EQ(text, from + " #" + std::to_string(next[from])) << "out of order or twice";
        ++next[from];
    }
    for (auto& sender : senders) {
        EXPECT_EQ(next[sender->Name()], kEach) << sender->Name();
        // A group message reaches the other senders too, never its own sender.
        for (const auto& line : sender->Backlog("recv"))
            EXPECT_NE(line.Get("from"), sender->Name());
        EXPECT_EQ(sender->Quit(kEnd), 0);
    }
    EXPECT_EQ(inbox->Quit(kEnd), 0);
    EXPECT_TRUE(inbox->Backlog("recv").empty()) << "a message arrived twice";
}

TEST_F(E2E, DispatcherRestartLosesNothingAcknowledged) {
    const std::string state = temp_.Path() + "/dispatcher.state";
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--state-file", state}));
    const std::string url = dispatcher.Url();
    auto rx = StartPeer("rx", url);
    auto tx = StartPeer("tx", url);
    ASSERT_TRUE(rx && tx);
    // carol's mailbox holds what is sent to her while she is away, across
    // the restart.
    auto carol = StartPeer("carol", url);
    ASSERT_TRUE(carol);
    ASSERT_EQ(carol->Quit(kEnd), 0);

    for (int i = 0; i < 3; ++i) {
        tx->Command("tell rx before " + std::to_string(i));
        ExpectSent(*tx);
        ExpectText(*rx, "tx", false, "before " + std::to_string(i));
        tx->Command("tell carol kept " + std::to_string(i));
        ExpectSent(*tx);
    }

    ASSERT_EQ(dispatcher.Stop(), 0);
    tx->Command("tell rx lost while down");
    auto failed = tx->WaitFor({"sent", "error"}, kArrive);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->verb, "error") << "a send to a stopped dispatcher was reported sent";
    EXPECT_EQ(failed->Get("op"), "send");

    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--state-file", state},
                                 {.port = std::stoi(url.substr(url.rfind(':') + 1))}));
    // rx polls again by itself; the first send after the restart may still
    // meet the connection the stop closed, so a failure is retried once.
    for (int i = 0; i < 3; ++i) {
        const std::string text = "after " + std::to_string(i);
        tx->Command("tell rx " + text);
        auto line = tx->WaitFor({"sent", "error"}, kArrive);
        ASSERT_TRUE(line);
        if (line->verb == "error" && i == 0) {
            tx->Command("tell rx " + text);
            ExpectSent(*tx);
        } else {
            EXPECT_EQ(line->verb, "sent") << line->Get("reason");
        }
        ExpectText(*rx, "tx", false, text);
    }

    // No ping: what the mailbox kept comes first.
    carol = StartPeer("carol", url, {}, false);
    ASSERT_TRUE(carol);
    for (int i = 0; i < 3; ++i) ExpectText(*carol, "tx", false, "kept " + std::to_string(i));

    EXPECT_EQ(tx->Quit(kEnd), 4) << "a failed send must show in the exit code";
    EXPECT_EQ(rx->Quit(kEnd), 0);
    EXPECT_EQ(carol->Quit(kEnd), 0);
    EXPECT_TRUE(rx->Backlog("recv").empty()) << "a message arrived twice";
}

TEST_F(E2E, HttpsWorksWithTheTestCaAndIsRefusedWithAnother) {
    std::string error;
    auto ca = QORThrowawayCa::Make(temp_.Path(), "good", true, &error);
    ASSERT_TRUE(ca) << error;
    auto other = QORThrowawayCa::Make(temp_.Path(), "other", false, &error);
    ASSERT_TRUE(other) << error;
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start(
        {"--hold-ms", kShortHoldMs, "--tls-cert", ca->serverCert, "--tls-key", ca->serverKey},
        {.tls = true}));

    auto alice = StartPeer("alice", dispatcher.Url(), {"--ca-file", ca->caFile});
    auto bob = StartPeer("bob", dispatcher.Url(), {"--ca-file", ca->caFile});
    ASSERT_TRUE(alice && bob);
    alice->Command("say over TLS");
    ExpectSent(*alice);
    ExpectText(*bob, "alice", true, "over TLS");
    bob->Command("tell alice back over TLS");
    ExpectSent(*bob);
    ExpectText(*alice, "bob", false, "back over TLS");

    for (const std::string& caFile : {other->caFile, std::string()}) {
        QORPeerProcess mallory("mallory");
        std::vector<std::string> args{"--dispatcher", dispatcher.Url()};
        if (!caFile.empty()) args.insert(args.end(), {"--ca-file", caFile});
        ASSERT_TRUE(mallory.Start(QOR_PEER_PROGRAM, args, InTemp(true), &error)) << error;
        EXPECT_FALSE(mallory.WaitReady(kStart, &error)) << "a peer trusted the wrong CA";
        EXPECT_EQ(mallory.Process().Wait(kEnd), 3) << error;
    }
    EXPECT_EQ(alice->Quit(kEnd), 0);
    EXPECT_EQ(bob->Quit(kEnd), 0);
}

TEST_F(E2E, PeerWithAnUnusualNameReceivesItsMessages) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs}));
    const std::string odd = "zo\xc3\xab o'neil/ops team %2F";
    const std::string files = temp_.Path() + "/odd-files";
    auto zoe = StartPeer(odd, dispatcher.Url(), {"--files", files});
    auto alice = StartPeer("alice", dispatcher.Url());
    ASSERT_TRUE(zoe && alice);

    alice->Command("tell " + QORPeerLine::Quote(odd) + " direct to you");
    ExpectSent(*alice);
    ExpectText(*zoe, "alice", false, "direct to you");
    alice->Command("say to all");
    ExpectSent(*alice);
    ExpectText(*zoe, "alice", true, "to all");
    zoe->Command("tell alice from " + QORPeerLine::Quote(odd));
    ExpectSent(*zoe);
    ExpectText(*alice, odd, false, "from " + QORPeerLine::Quote(odd));

    const std::string path = temp_.Path() + "/notes v1.txt";
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    { std::ofstream(path, std::ios::binary) << bytes; }
    alice->Command("send " + QORPeerLine::Quote(odd) + " " + path);
    ExpectSent(*alice);
    auto file = zoe->WaitFor({"recv"}, kArrive);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Get("type"), "file");
    EXPECT_EQ(file->Get("subject"), "notes v1.txt");
    EXPECT_EQ(file->Get("sha256"), QORSha256::Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(file->Get("saved"), files + "/notes v1.txt");
    EXPECT_EQ(QORSha256::HexOfFile(files + "/notes v1.txt"),
              QORSha256::Hex(bytes.data(), bytes.size()));

    EXPECT_EQ(zoe->Quit(kEnd, true), 0);
    EXPECT_EQ(alice->Quit(kEnd), 0);
}

// A peer whose credentials the dispatcher stops taking while it runs says
// `refused`, with the dispatcher's reason, not `unreachable`: waiting does
// not fix it. Its token expires; another poller takes its name.
TEST_F(E2E, PeerRefusedWhileRunningSaysRefusedNotUnreachable) {
    const std::string folder = temp_.Path();
    std::string key, error;
    ASSERT_EQ(QORChildProcess::Run({QOR_DISPATCHER_PROGRAM, "new-key", "--out", folder + "/keys"},
                                   kEnd, &key, &error),
              0)
        << key;
    auto tokenFile = [&](const std::string& name, const char* expires) {
        std::string token;
        EXPECT_EQ(QORChildProcess::Run({QOR_DISPATCHER_PROGRAM, "token", name, "--auth-key-file",
                                        folder + "/keys", "--expires", expires},
                                       kEnd, &token, &error),
                  0)
            << token;
        const std::string path = folder + "/" + name + "-" + expires + ".token";
        std::ofstream(path) << token;
        ::chmod(path.c_str(), 0600);
        return path;
    };
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, folder);
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--auth-key-file", folder + "/keys"}));

    // Its token lasts 2 s; the polls after that are refused.
    auto brief = StartPeer("brief", dispatcher.Url(), {"--token-file", tokenFile("brief", "2s")});
    ASSERT_TRUE(brief);
    auto refused = brief->WaitFor({"refused", "unreachable"}, milliseconds(8000));
    ASSERT_TRUE(refused) << "no word of the refused polls";
    EXPECT_EQ(refused->verb, "refused");
    EXPECT_NE(refused->Get("reason").find("expired"), std::string::npos) << refused->Get("reason");
    EXPECT_NE(refused->Get("advice").find("make a new one"), std::string::npos);
    EXPECT_EQ(brief->Quit(kEnd), 0);

    // Two pollers under one name: the dispatcher serves one, and the other
    // hears 409.
    const std::string carol = tokenFile("carol", "1h");
    auto first = StartPeer("carol", dispatcher.Url(), {"--token-file", carol});
    ASSERT_TRUE(first);
    auto second = StartPeer("carol", dispatcher.Url(), {"--token-file", carol}, false);
    ASSERT_TRUE(second);
    std::optional<QORPeerLine> conflict;
    for (int i = 0; i < 40 && !conflict; ++i) {
        for (QORPeerProcess* p : {first.get(), second.get()}) {
            if (!conflict) conflict = p->WaitFor({"refused", "unreachable"}, milliseconds(100));
        }
    }
    ASSERT_TRUE(conflict) << "neither poller heard of the other";
    EXPECT_EQ(conflict->verb, "refused");
    EXPECT_NE(conflict->Get("reason").find("HTTP 409"), std::string::npos)
        << conflict->Get("reason");
    EXPECT_EQ(second->Quit(kEnd), 0);
    EXPECT_EQ(first->Quit(kEnd), 0);
}

// After the dispatcher comes back, the first request that works says
// `reachable`: a send, long before the held poll that is waiting returns.
TEST_F(E2E, PeerIsReachableAgainAtItsFirstSuccessfulSend) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kLongHoldMs}));
    const std::string url = dispatcher.Url();
    auto alice = StartPeer("alice", url);
    ASSERT_TRUE(alice);
    ASSERT_EQ(dispatcher.Stop(), 0);
    ASSERT_TRUE(alice->WaitFor({"unreachable"}, kArrive));
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kLongHoldMs}, {.port = dispatcher.Port()}));
    // The first send may still meet the connection the stop closed.
    std::optional<QORPeerLine> sent;
    for (int attempt = 0; attempt < 20; ++attempt) {
        alice->Command("tell bob are you there");
        sent = alice->WaitFor({"sent", "error"}, kArrive);
        ASSERT_TRUE(sent);
        if (sent->verb == "sent") break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_EQ(sent->verb, "sent");
    // Its poll, once it gets through, is held for 25 s.
    EXPECT_TRUE(alice->WaitFor({"reachable"}, milliseconds(2000)))
        << "a send got through and the peer still says the dispatcher is unreachable";
    EXPECT_TRUE(alice->Backlog("unreachable").empty()) << "told more than once";
    alice->Quit(kEnd);
}

// --json: every line on standard output is one JSON object, whatever else
// the plug-in prints; a usage error is one line that points to --help.
TEST_F(E2E, PeerJsonLinesAndOneLineUsageErrors) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs}));
    QORChildProcess peer;
    QORChildProcess::Options options = InTemp(true);
    std::string error;
    ASSERT_TRUE(peer.Start({QOR_PEER_PROGRAM, "--name", "jo \"son\"", "--dispatcher",
                            dispatcher.Url(), "--no-files", "--json"},
                           options, &error))
        << error;
    std::vector<std::string> lines;
    auto next = [&]() -> std::optional<boost::json::object> {
        auto line = peer.ReadLine(kArrive);
        if (!line) return std::nullopt;
        lines.push_back(*line);
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(*line, ec);
        if (ec || !v.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << *line;
            return std::nullopt;
        }
        return v.as_object();
    };
    auto ready = next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("event").as_string(), "ready");
    EXPECT_EQ(ready->at("name").as_string(), "jo \"son\"");
    peer.WriteLine("tell \"jo \\\"son\\\"\" caf\xc3\xa9 \x01\xff");
    std::map<std::string, boost::json::object> seen;
    // Until `until` is seen (or lines run out): the message sent to itself
    // must come back before the peer is told to quit.
    auto readUntil = [&](const char* until) {
        for (int i = 0; i < 10 && !seen.count(until); ++i) {
            auto o = next();
            if (!o) break;
            seen[std::string(o->at("event").as_string())] = *o;
        }
    };
    readUntil("recv");
    peer.WriteLine("bogus");
    peer.WriteLine("quit");
    readUntil("bye");
    EXPECT_EQ(peer.Wait(kEnd), 0);
    ASSERT_TRUE(seen.count("sent") && seen.count("recv") && seen.count("error") &&
                seen.count("bye"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(seen["recv"].at("size").as_int64(), 8);
    EXPECT_EQ(seen["recv"].at("text").as_string(), "caf\xc3\xa9 \x01\xef\xbf\xbd");
    EXPECT_EQ(seen["error"].at("op").as_string(), "command");
    EXPECT_EQ(seen["bye"].at("received").as_int64(), 1);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--bogus"}, {"--name"}, {"--name", "a"}}) {
        std::vector<std::string> argv{QOR_PEER_PROGRAM};
        argv.insert(argv.end(), bad.begin(), bad.end());
        std::string output;
        EXPECT_EQ(QORChildProcess::Run(argv, kEnd, &output, &error), 2);
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find("(see --help)"), std::string::npos) << output;
    }
}

TEST_F(E2E, PeerProgramExitCodesSayWhatHappened) {
    const std::string unreachable =
        "http://127.0.0.1:" + std::to_string(QORTestPort::Free()) + "/p2p";
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{}, 2},
        {{"--name", "a", "--dispatcher", "http://127.0.0.1/p2p", "--files", "x", "--no-files"}, 2},
        {{"--name", "a"}, 2},
        {{"--name", "a", "--dispatcher", "ftp://127.0.0.1/p2p"}, 2},
        {{"--name", "a", "--dispatcher", "http://127.0.0.1:99999/p2p"}, 2},
        {{"--name", "a", "--dispatcher", "http://127.0.0.1/p2p", "--bogus"}, 2},
        {{"--name", "a", "--dispatcher", "http://127.0.0.1/p2p", "--ca-file", "/no/such.pem"}, 2},
        {{"--name", "a", "--dispatcher", unreachable}, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{QOR_PEER_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string error;
        std::string output;
        QORChildProcess child;
        ASSERT_TRUE(child.Start(argv, InTemp(true), &error)) << error;
        child.CloseInput();
        while (child.ReadLine(kEnd)) {
        }
        EXPECT_EQ(child.Wait(kEnd), c.code) << ::testing::PrintToString(c.args);
    }
}

TEST_F(E2E, PeerQuitsAtOnceWithAPollHeldAndReportsBadCommands) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kLongHoldMs}));
    for (bool endOfInput : {false, true}) {
        auto peer = StartPeer("quitter", dispatcher.Url());
        ASSERT_TRUE(peer);
        peer->Command("shout nobody listens");
        auto refused = peer->WaitFor({"error"}, kArrive);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->Get("op"), "command");
        EXPECT_EQ(refused->Get("line"), "shout nobody listens");
        peer->Command("send quitter /no/such/file");
        auto unreadable = peer->WaitFor({"error"}, kArrive);
        ASSERT_TRUE(unreadable);
        EXPECT_EQ(unreadable->Get("op"), "send");

        // Its poll is held at the dispatcher now, for up to 25 s.
        std::this_thread::sleep_for(milliseconds(200));
        const auto start = Clock::now();
        auto code = peer->Quit(kEnd, endOfInput);
        const auto took = Clock::now() - start;
        EXPECT_EQ(code, 4) << "the unreadable file counts as a failed send";
        EXPECT_LT(took, std::chrono::seconds(2)) << (endOfInput ? "end of input" : "quit");
        ASSERT_FALSE(peer->Backlog("bye").empty());
    }
}

}  // namespace

namespace {

// Received files land in ./received/NAME by default and nowhere with
// --no-files, each line saying where; a refused send says why; SIGTERM and
// SIGINT end a peer as quit does.
TEST_F(E2E, PeerSavesFilesSaysWhyAndEndsOnSignals) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kShortHoldMs, "--max-body-bytes", "40000"}));
    auto bob = StartPeer("bob", dispatcher.Url());
    auto carol = StartPeer("carol", dispatcher.Url(), {"--no-files"});
    auto alice = StartPeer("alice", dispatcher.Url(), {"--no-files"});
    ASSERT_TRUE(bob && carol && alice);

    const std::string small = temp_.Path() + "/small.bin";
    const std::string large = temp_.Path() + "/large.bin";
    const std::string smallBytes(20000, 's');
    { std::ofstream(small, std::ios::binary) << smallBytes; }
    { std::ofstream(large, std::ios::binary) << std::string(200000, 'l'); }

    alice->Command("send bob " + small);
    ExpectSent(*alice);
    auto atBob = bob->WaitFor({"recv"}, kArrive);
    ASSERT_TRUE(atBob);
    const std::string bobFolder = temp_.Path() + "/received/bob";
    EXPECT_EQ(atBob->Get("saved"), bobFolder + "/small.bin");
    EXPECT_EQ(QORSha256::HexOfFile(bobFolder + "/small.bin"),
              QORSha256::Hex(smallBytes.data(), smallBytes.size()));

    alice->Command("send carol " + small);
    ExpectSent(*alice);
    auto atCarol = carol->WaitFor({"recv"}, kArrive);
    ASSERT_TRUE(atCarol);
    EXPECT_EQ(atCarol->Get("saved"), "-");
    EXPECT_FALSE(std::ifstream(temp_.Path() + "/received/carol/small.bin"));

    // 200000 bytes in one chunk of the default size: over the dispatcher's
    // body limit.
    alice->Command("send bob " + large);
    auto refused = alice->WaitFor({"sent", "error"}, kArrive);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->verb, "error");
    EXPECT_NE(refused->Get("reason").find("HTTP 413"), std::string::npos) << refused->Get("reason");
    alice->Command("tell bob");
    auto empty = alice->WaitFor({"error"}, kArrive);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Get("op"), "command");

    for (auto [peer, signal] : {std::pair{bob.get(), SIGTERM}, std::pair{carol.get(), SIGINT}}) {
        peer->Process().Signal(signal);
        EXPECT_TRUE(peer->WaitFor({"bye"}, kEnd)) << peer->Name() << " printed no bye";
        EXPECT_EQ(peer->Process().Wait(kEnd), 0) << peer->Name() << " after signal " << signal;
    }
    EXPECT_EQ(alice->Quit(kEnd), 4) << "the refused send counts";
}

// The context switches of a process's thread that is named `name`, or
// nothing when it has none.
std::optional<long> ThreadSwitches(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        long total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::stol(line.substr(line.find(':') + 1));
        }
        return total;
    }
    return std::nullopt;
}

// The signal thread of an idle peer sleeps until a signal comes: it is not
// woken on a timer (a wait in slices of 100 ms would be 20 wake-ups in
// these 2 s), and the signal still ends the peer as quit does.
TEST_F(E2E, IdlePeersSignalThreadSleepsUntilASignal) {
    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, temp_.Path());
    ASSERT_TRUE(dispatcher.Start({"--hold-ms", kLongHoldMs}));
    auto peer = StartPeer("dora", dispatcher.Url(), {"--no-files"});
    ASSERT_TRUE(peer);
    const pid_t pid = peer->Process().Pid();
    const auto before = ThreadSwitches(pid, QORPeerSignalWatcher::kThreadName);
    ASSERT_TRUE(before) << "no thread named " << QORPeerSignalWatcher::kThreadName;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto after = ThreadSwitches(pid, QORPeerSignalWatcher::kThreadName);
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *before, 3) << "the signal thread woke while nothing happened";
    peer->Process().Signal(SIGTERM);
    EXPECT_TRUE(peer->WaitFor({"bye"}, kEnd)) << "no bye after SIGTERM";
    EXPECT_EQ(peer->Process().Wait(kEnd), 0);
}

}  // namespace
