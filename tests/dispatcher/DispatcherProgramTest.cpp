// The qor-msgdispatcher program's parts: configuration files and their
// precedence, --check-config on good and bad configurations, the
// notifications to the service manager on a real Unix datagram socket, and
// the I/O threads' heartbeat.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "dispatcher/program/QORMsgConfigCheck.h"
#include "dispatcher/program/QORMsgDispatcherOptions.h"
#include "dispatcher/program/QORMsgServiceNotifier.h"
#include "dispatcher/server/QORMsgHeartbeat.h"
#include "support/QORTempFolder.h"
#include "support/QORThrowawayCa.h"
#include "tests/dispatcher/RedisTestServer.h"

namespace {

using Options = QORMsgDispatcherOptions;

class DispatcherProgram : public ::testing::Test {
  protected:
    // Puts `text` in a file of the test's folder, replacing an earlier file of the same name, and
    // returns its full path. The stream sits in its own braces so that it is closed, and the text
    // flushed, before anyone reads the file. The mode is set by chmod because the one a new file
    // gets depends on the umask, and the key file cases depend on the exact bits.
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = dir_.Path() + "/" + name;
        { std::ofstream(path) << text; }
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Runs the real parser on a made-up command line. Variables come from `env` alone through the
    // lookup passed in, so whatever is set in the shell running the tests is not seen by that
    // lookup.
    Options::Result Parse(std::vector<std::string> args,
                          std::map<std::string, std::string> env = {}) {
        // Must come before the loop that collects pointers: inserting moves the strings and would
        // leave earlier c_str() results dangling.
        args.insert(args.begin(), "qor-msgdispatcher");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        // Kept in the fixture because the lookup hands out pointers into these strings; they stay
        // valid until the next call of Parse.
        env_ = std::move(env);
        return Options::Parse(int(argv.size()), argv.data(), [this](const char* name) {
            auto it = env_.find(name);
            // As with getenv, an unset variable is null, while one set to nothing is an empty
            // string.
            return it == env_.end() ? nullptr : it->second.c_str();
        });
    }
    QORTempFolder dir_{"qor-program-test"};
    std::map<std::string, std::string> env_;
};

// hold-ms shows the whole chain: 2000 in the first file, 3000 in the second, 5000 from the
// environment, which stands because no flag names it. For port, the flag's 4444 beats both 1111
// and 2222.
TEST_F(DispatcherProgram, FlagsWinOverTheEnvironmentWhichWinsOverFilesInTheirOrder) {
    const auto first = Write("first.conf",
                             "# the service's own\n"
                             "port = 1111\n"
                             "  hold-ms =  2000  \n"
                             "linger-ms = 90000\n"
                             "\n"
                             "path = one\n");
    const auto second = Write("second.conf", "port = 2222\nhold-ms = 3000\nverbose = yes\n");
    // Both spellings of --config are used. The minus sign before the last path marks a file that
    // may be absent: parsing still succeeds, and configFiles lists just the two that were read.
    auto r = Parse({"--config", first, "--config=" + second, "--port", "4444", "--config",
                    "-" + dir_.Path() + "/missing.conf"},
                   {{"QOR_DISPATCHER_HOLD_MS", "5000"}});
    ASSERT_EQ(r.action, Options::Action::Run) << r.error;
    EXPECT_EQ(r.settings.port, 4444);         // the flag
    EXPECT_EQ(r.settings.holdMs, 5000u);      // the environment
    EXPECT_EQ(r.settings.pathPrefix, "one");  // the first file alone
    EXPECT_EQ(r.settings.lingerMs, 90000u);
    EXPECT_TRUE(r.settings.verbose);  // the second file
    // No log level is given anywhere; it follows from `verbose = yes`.
    EXPECT_EQ(r.settings.logLevel, QORMsgDispatcherSettings::LogLevel::Debug);
    EXPECT_EQ(r.configFiles, (std::vector<std::string>{first, second}));
}

TEST_F(DispatcherProgram, BadFilesAreRefusedWithTheFileAndLine) {
    // Comment lines count towards the line number, hence :2: in the second case. Setting a name
    // twice is an error within one file, although a later file may override an earlier one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"port = 1\nbogus = 2\n", ":2: unknown setting 'bogus'"},
        {"# comment\nhold-ms 100\n", ":2: expected name = value"},
        {"port = 1\nport = 2\n", ":2: port is set again (line 1)"},
        {"hold-ms = soon\n", ":1: hold-ms: expected a whole number"},
        {"config = other.conf\n", ":1: unknown setting 'config'"},
        {"verbose = maybe\n", ":1: verbose: expected yes or no"},
        {"log-level = loud\n", ":1: log-level: expected error, warn, info or debug"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const auto path = Write("bad.conf", text);
        auto r = Parse({"--config", path});
        EXPECT_EQ(r.action, Options::Action::Error);
        // The message must hold the path directly followed by the line number and reason, so the
        // two are joined before searching.
        EXPECT_NE(r.error.find(path + reason), std::string::npos) << r.error;
    }
    // Without the leading minus sign a missing file is an error.
    auto missing = Parse({"--config", dir_.Path() + "/none.conf"});
    EXPECT_EQ(missing.action, Options::Action::Error);
    EXPECT_NE(missing.error.find("cannot read"), std::string::npos) << missing.error;
}

// A file in the credentials directory is matched by its name, which is that of the setting:
// auth-key-file fills authKeyFile when no flag has named one.
TEST_F(DispatcherProgram, CredentialsStandForFilesNothingElseNames) {
    const std::string creds = dir_.Path() + "/credentials";
    ::mkdir(creds.c_str(), 0700);
    { std::ofstream(creds + "/auth-key-file") << "k"; }
    { std::ofstream(creds + "/tls-key") << "k"; }
    auto r = Parse({"--tls-key", "/etc/mine.key"}, {{"CREDENTIALS_DIRECTORY", creds}});
    EXPECT_EQ(r.settings.authKeyFile, creds + "/auth-key-file");
    EXPECT_EQ(r.settings.tlsKey, "/etc/mine.key");  // named: the credential stays unused
    EXPECT_EQ(r.settings.tlsCert, "");              // not handed over
}

// Each level writes its own lines and the more severe ones; --verbose is
// --log-level debug.
TEST_F(DispatcherProgram, LogLevelsLetThroughWhatIsAtLeastAsSevere) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--log-level", "error"}, "E"},
        {{"--log-level=warn"}, "EW"},
        {{}, "EWI"},
        {{"--verbose"}, "EWI"},
        {{"--log-level", "debug", "--verbose=no"}, "EWI"},
    };
    for (const auto& [args, written] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = Parse(args);
        ASSERT_EQ(r.action, Options::Action::Run) << r.error;
        // Declared before the dispatcher, so it outlives the sink that writes into it by
        // reference.
        std::string seen;
        // Only the last character of a line is kept, which is the letter logged below, so anything
        // written in front of the message does not matter.
        r.settings.logSink = [&seen](const std::string& line) { seen += line.back(); };
        QORMsgDispatcher d(r.settings);
        d.Log(QORMsgDispatcherSettings::LogLevel::Error, "E");
        d.Log(QORMsgDispatcherSettings::LogLevel::Warn, "W");
        // Without a level a message counts as info: it passes by default and is dropped at warn.
        d.Log("I");
        EXPECT_EQ(seen, written);
        // Among these cases verbose is true for the lone --verbose only; in the last one the level
        // is debug while verbose stays false.
        EXPECT_EQ(r.settings.verbose, args == std::vector<std::string>{"--verbose"});
    }
}

// --check-config: each configuration, the check's verdict, and what its
// report must say.
TEST_F(DispatcherProgram, CheckConfigPassesGoodConfigurationsAndNamesWhatIsWrong) {
    std::string why;
    auto ca = QORThrowawayCa::Make(dir_.Path(), "a", true, &why);
    ASSERT_TRUE(ca) << why;
    // A second authority gives a key that is valid in itself but does not belong to the first
    // one's certificate.
    auto other = QORThrowawayCa::Make(dir_.Path(), "b", true, &why);
    ASSERT_TRUE(other) << why;
    const auto keys = Write("keys", std::string(43, 'A') + "\n");
    // Same content as `keys`, so the permission bits alone decide the outcome.
    const auto openKeys = Write("open-keys", std::string(43, 'A') + "\n", 0644);
    const auto secret = Write("jwt-secret", std::string(32, 's') + "\n");
    // With its newline this file is 32 bytes long, yet it must be refused: the line end does not
    // count towards the secret's length.
    const auto shortSecret = Write("short-secret", std::string(31, 's') + "\n");
    RedisTestServer redis;
    ASSERT_TRUE(redis.Start());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool good;
        // A piece of text the report must contain, not the whole report.
        std::string says;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, true, "the configuration is good"},
        {"state file", {"--state-file", dir_.Path() + "/state"}, true, "ok     state file"},
        {"state file in no folder",
         {"--state-file", dir_.Path() + "/none/state"},
         false,
         "FAILED state file"},
        {"key file", {"--auth-key-file", keys}, true, "ok     key file"},
        {"key file others may read", {"--auth-key-file", openKeys}, false, "chmod 600"},
        {"key file missing", {"--auth-key-file", dir_.Path() + "/none"}, false, "FAILED key file"},
        {"JWT secret", {"--auth-jwt-secret-file", secret}, true, "ok     JWT secret file"},
        {"JWT secret too short",
         {"--auth-jwt-secret-file", shortSecret},
         false,
         "fewer than 32 bytes"},
        {"key set that is no JSON", {"--auth-jwks", keys}, false, "FAILED key set"},
        {"key set URL of another scheme",
         {"--auth-jwks-url", "ftp://127.0.0.1/jwks"},
         false,
         "FAILED key set URL"},
        {"TLS", {"--tls-cert", ca->serverCert, "--tls-key", ca->serverKey}, true, "ok     TLS"},
        {"TLS key of another certificate",
         {"--tls-cert", ca->serverCert, "--tls-key", other->serverKey},
         false,
         "FAILED TLS"},
        {"Redis", {"--store", redis.Url()}, true, "ok     store unix://"},
        {"Redis nobody listens on",
         {"--store", "unix://" + dir_.Path() + "/no.sock"},
         false,
         "cannot reach"},
        {"a body no mailbox holds",
         {"--max-body-bytes", "2000", "--mailbox-max-bytes", "1000"},
         false,
         "max-body-bytes 2000 is above mailbox-max-bytes 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.push_back("--check-config");
        auto r = Parse(args);
        // Parsing must succeed for the bad configurations too. Body limit 2000 against mailbox
        // limit 1000, for example, is accepted here and refused by the check below.
        ASSERT_EQ(r.action, Options::Action::CheckConfig) << r.error;
        std::ostringstream out;
        // The verdict is the return value and the findings go to the stream. The settings are
        // printed after a failure as well, and hold-ms shows its default because no case sets it.
        EXPECT_EQ(QORMsgConfigCheck::Run(r, out), c.good) << out.str();
        EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str();
        // What it would run with, as a file would say it.
        EXPECT_NE(out.str().find("\nhold-ms = 25000\n"), std::string::npos) << out.str();
    }
}

// A notify socket as systemd's: a datagram socket the test reads.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& address) : address_(address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, address.data(), address.size());
        // The @ is only the written form of an abstract address; the kernel expects a zero byte in
        // its place.
        if (address[0] == '@') a.sun_path[0] = '\0';
        // The length covers just the bytes of the address. In an abstract name every byte within
        // the length counts, so passing the size of the whole structure would bind a different
        // name, padded with zeros.
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
        // A notification that never arrives fails the test after five seconds instead of hanging
        // it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { ::close(fd_); }
    bool Bound() const { return bound_; }
    // One call takes one datagram, so the result is exactly one message; it is empty on a timeout
    // or an error.
    std::string Receive() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
    }

  private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(DispatcherProgram, NotificationsReachAPathAndAnAbstractSocket) {
    // Abstract names are not files and so not confined to the test's folder; the process id keeps
    // test runs side by side from colliding.
    for (const std::string& address :
         {dir_.Path() + "/notify", "@qor-notify-test-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(address);
        NotifySocket socket(address);
        ASSERT_TRUE(socket.Bound());
        std::string why;
        // No reading thread is needed: the datagram waits in the bound socket's queue until
        // Receive fetches it.
        ASSERT_TRUE(QORMsgServiceNotifier::SendTo(address, "READY=1\nSTATUS=up", &why)) << why;
        EXPECT_EQ(socket.Receive(), "READY=1\nSTATUS=up");
    }
    std::string why;
    EXPECT_FALSE(QORMsgServiceNotifier::SendTo("relative/path", "READY=1", &why));
    EXPECT_NE(why.find("no Unix socket address"), std::string::npos) << why;
    // This address is well formed, but no socket is bound there, so it is the sending that fails.
    EXPECT_FALSE(QORMsgServiceNotifier::SendTo(dir_.Path() + "/nobody", "READY=1", &why));
}

TEST_F(DispatcherProgram, WatchdogIsOnlyForTheProcessItNames) {
    const std::string self = std::to_string(::getpid());
    // The expected value is in microseconds, 3000000 being three seconds; 0 means no watchdog.
    // Leaving out WATCHDOG_PID counts as being meant, another process's id or an unreadable time
    // does not.
    const std::vector<std::tuple<std::map<std::string, std::string>, long long>> cases = {
        {{{"NOTIFY_SOCKET", "/run/x"}, {"WATCHDOG_USEC", "3000000"}}, 3000000},
        {{{"NOTIFY_SOCKET", "/run/x"}, {"WATCHDOG_USEC", "3000000"}, {"WATCHDOG_PID", self}},
         3000000},
        {{{"NOTIFY_SOCKET", "/run/x"}, {"WATCHDOG_USEC", "3000000"}, {"WATCHDOG_PID", "1"}}, 0},
        {{{"NOTIFY_SOCKET", "/run/x"}, {"WATCHDOG_USEC", "soon"}}, 0},
    };
    for (const auto& [env, usec] : cases) {
        // The capture gives `env` a new name binding because a structured binding cannot be
        // captured directly before C++20.
        auto n = QORMsgServiceNotifier::FromEnvironment([&env = env](const char* name) {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
        // Notifications stay on in each case, even where the watchdog is off, since NOTIFY_SOCKET
        // alone is enough for them.
        EXPECT_TRUE(n.Enabled());
        EXPECT_EQ(n.Watchdog().count(), usec);
    }
}

// A handler that does not return stops its thread's beat; once it returns
// the beat comes back.
TEST(DispatcherHeartbeat, AStuckLoopStopsBeating) {
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    for (int i = 0; i < 2; ++i) ios.push_back(std::make_unique<boost::asio::io_context>(1));
    QORMsgHeartbeat heartbeat(ios);
    EXPECT_FALSE(heartbeat.Alive(std::chrono::seconds(1)));
    // Comes before the threads because run() returns at once on a context without work; the
    // heartbeat's timers are what keep it going.
    heartbeat.Start();
    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    // Three periods leave room for a late beat on a busy machine before a thread counts as stuck.
    const auto within = 3 * QORMsgHeartbeat::kPeriod;
    EXPECT_TRUE(heartbeat.Alive(within));

    std::promise<void> release;
    // Blocks the second context's only thread until the promise is kept. The first goes on
    // beating, so a single stuck thread must be enough to turn Alive false.
    boost::asio::post(*ios[1], [f = release.get_future()]() mutable { f.wait(); });
    bool stopped = false;
    // Polls for up to 20 periods (100 waits of a fifth each) and stops early; the last beat has to
    // grow older than three periods first.
    for (int i = 0; i < 100 && !stopped; ++i) {
        std::this_thread::sleep_for(QORMsgHeartbeat::kPeriod / 5);
        stopped = !heartbeat.Alive(within);
    }
    EXPECT_TRUE(stopped) << "a stuck thread still counts as alive";
    // Also needed for the join below, which would otherwise wait forever on the blocked thread.
    release.set_value();
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        std::this_thread::sleep_for(QORMsgHeartbeat::kPeriod / 5);
        back = heartbeat.Alive(within);
    }
    EXPECT_TRUE(back);
    heartbeat.Stop();
    for (auto& t : threads) t.join();  // the contexts run out once the timers are cancelled
    // The last beats may still be recent enough, but a stopped heartbeat must not report itself
    // alive.
    EXPECT_FALSE(heartbeat.Alive(within));
}

}  // namespace
