// Three dispatcher processes sharing their mailboxes in Redis, behind nginx
// round-robin without stickiness; four peers exchange numbered messages,
// direct and to the group, acknowledging by message id. Per sender and
// kind, every receiver must see each number once and in order (after
// dropping what it saw already, as the peers' core does), also when a node
// or Redis is killed mid-stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>

#include "DispatcherTestSupport.h"
#include "tests/support/QORTestPort.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its output in a file; SIGTERM and reaped when it goes.
class Child {
  public:
    Child(std::vector<std::string> args, const std::string& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            FILE* out = std::fopen(log.c_str(), "a");
            if (out) {
                ::dup2(fileno(out), 1);
                ::dup2(fileno(out), 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() { Stop(SIGTERM); }
    void Stop(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of a header line in an answer's head; empty when absent.
std::string Header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\n" + name + ":";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    auto end = head.find('\r', at);
    std::string v = head.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

class DispatcherCluster : public ::testing::Test {
  protected:
    static constexpr int kNodes = 3;
    static constexpr int kPeers = 4;

    void StartCluster(RedisTestServer::Options redisOptions) {
        redis_ = std::make_unique<RedisTestServer>(redisOptions);
        ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
        for (int n = 0; n < kNodes; ++n) ports_.push_back(static_cast<std::uint16_t>(QORTestPort::Free()));
        for (int n = 0; n < kNodes; ++n) StartNode(n);
        nginxPort_ = static_cast<std::uint16_t>(QORTestPort::Free());
        const std::string dir = redis_->Dir();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "worker_processes 1; daemon off; pid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/nginx-error.log warn;\n"
             << "events { worker_connections 1024; }\nhttp {\n  access_log off;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << t << "_temp_path " << dir << "/" << t << ";\n";
        conf << "  upstream qor {\n";
        for (auto p : ports_)
            conf << "    server 127.0.0.1:" << p << " max_fails=1 fail_timeout=1s;\n";
        conf << "    keepalive 32;\n  }\n  server {\n    listen 127.0.0.1:" << nginxPort_ << ";\n"
             << "    location / {\n      proxy_pass http://qor;\n      proxy_http_version 1.1;\n"
             << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n"
             << "      proxy_request_buffering off;\n      proxy_read_timeout 20s;\n"
             << "    }\n  }\n}\n";
        conf.close();
        const std::string nginx =
            ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "/usr/bin/nginx";
        nginx_ = std::make_unique<Child>(
            std::vector<std::string>{nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e",
                                     dir + "/nginx-error.log"},
            dir + "/nginx.out");
        ASSERT_TRUE(WaitUntil(
            [&] { return DispatcherClient().Post(Url("/msgdispatcher")).status == 200; }, 10s))
            << ReadFile(dir + "/nginx-error.log");
    }

    void StartNode(int n) {
        const std::string dir = redis_->Dir();
        nodes_.resize(kNodes);
        nodes_[n] = std::make_unique<Child>(
            std::vector<std::string>{QOR_MSGDISPATCHER_BIN, "--port", std::to_string(ports_[n]),
                                     "--path", "p2p", "--hold-ms", "2000", "--store",
                                     redis_->Url()},
            dir + "/node" + std::to_string(n) + ".log");
        const std::string health = "http://127.0.0.1:" + std::to_string(ports_[n]) + "/healthz";
        ASSERT_TRUE(WaitUntil([&] { return DispatcherClient().Get(health).status == 200; }, 10s))
            << ReadFile(dir + "/node" + std::to_string(n) + ".log");
    }

    std::string Url(const std::string& route) const {
        return "http://127.0.0.1:" + std::to_string(nginxPort_) + "/p2p" + route;
    }

    // What one peer received, per sender and kind ('d' direct, 'g' group).
    struct Inbox {
        std::mutex mutex;
        std::map<std::pair<int, char>, int> next;  // the number expected next
        std::uint64_t gaps = 0;                    // a number skipped or out of order
        std::uint64_t seenAgain = 0;               // dropped: seen already
        std::atomic<std::uint64_t> received{0};    // accepted in order
    };

    // Poller of peer `me`: polls through nginx, acknowledging by id.
    void Poll(int me) {
        DispatcherClient client;
        std::uint64_t lastId = 0;
        Inbox& box = inboxes_[me];
        const std::string url = Url("/msgdispatcher/peer" + std::to_string(me));
        while (!stop_) {
            auto a =
                client.Request("POST", url, {}, {}, false, {"QOR-Ack: " + std::to_string(lastId)});
            if (!a.Ok() || a.status != 200) {
                std::this_thread::sleep_for(20ms);  // as a peer backs off
                continue;
            }
            if (a.body.empty()) continue;
            const std::uint64_t id = std::stoull("0" + Header(a.headers, "QOR-Message-Id"));
            if (id != 0 && id <= lastId) {
                std::lock_guard<std::mutex> lock(box.mutex);
                box.seenAgain++;
                continue;
            }
            lastId = id;
            // "S d K" or "S g K"
            int sender = 0, k = 0;
            char kind = 0;
            if (std::sscanf(a.body.c_str(), "%d %c %d", &sender, &kind, &k) != 3) continue;
            std::lock_guard<std::mutex> lock(box.mutex);
            int& next = box.next[{sender, kind}];
            if (k == next) {
                next++;
                box.received++;
            } else if (k < next) {
                box.seenAgain++;  // a send retried after its 200 was lost
            } else {
                box.gaps++;
            }
        }
    }

    // Sender `me`: `count` messages, every fifth to the group, the others
    // to the other peers in turn; each retried until answered 200.
    void Send(int me, int count) {
        DispatcherClient client;
        int direct[kPeers] = {}, group = 0;
        for (int i = 0; i < count && !stop_; ++i) {
            std::string url, body;
            if (i % 5 == 4) {
                url = Url("/msgreceiver/group");
                body = std::to_string(me) + " g " + std::to_string(group++);
            } else {
                const int to = (me + 1 + i % (kPeers - 1)) % kPeers;
                url = Url("/msgreceiver/peer/peer" + std::to_string(to));
                body = std::to_string(me) + " d " + std::to_string(direct[to]++);
            }
            while (!stop_) {
                auto a = client.Post(url, body);
                if (a.Ok() && a.status == 200) break;
                std::this_thread::sleep_for(20ms);
            }
            sent_++;
        }
    }

    // Receipts peer `to` expects when each sender sends `count` (as Send
    // addresses them): every group send, its own included, and its share of
    // the direct ones.
    static std::uint64_t Expected(int to, int count) {
        std::uint64_t n = 0;
        for (int from = 0; from < kPeers; ++from) {
            for (int i = 0; i < count; ++i) {
                if (i % 5 == 4 || (from + 1 + i % (kPeers - 1)) % kPeers == to) n++;
            }
        }
        return n;
    }

    // Runs the exchange; `fault` is called once a third of the sends are
    // done, on the test thread. Returns when all arrived or the bound passed.
    void Exchange(int count, const std::function<void()>& fault) {
        std::vector<std::thread> threads;
        // The threads end and are joined however the test leaves this scope.
        struct Joiner {
            std::atomic<bool>& stop;
            std::vector<std::thread>& threads;
            ~Joiner() {
                stop = true;
                for (auto& t : threads) t.join();
            }
        } joiner{stop_, threads};
        for (int p = 0; p < kPeers; ++p) threads.emplace_back([this, p] { Poll(p); });
        // Every peer a member before the first group send.
        ASSERT_TRUE(WaitUntil(
            [&] {
                DispatcherClient c;
                auto m = c.Get("http://127.0.0.1:" + std::to_string(ports_[0]) + "/metrics");
                return m.body.find("qor_dispatcher_members " + std::to_string(kPeers) + "\n") !=
                       std::string::npos;
            },
            10s));
        for (int p = 0; p < kPeers; ++p) threads.emplace_back([this, p, count] { Send(p, count); });
        if (fault) {
            WaitUntil([&] { return sent_ >= std::uint64_t(count) * kPeers / 3; }, 60s);
            fault();
        }
        WaitUntil(
            [&] {
                for (int p = 0; p < kPeers; ++p)
                    if (inboxes_[p].received < Expected(p, count)) return false;
                return true;
            },
            90s);
        stop_ = true;
        for (auto& t : threads) t.join();
        threads.clear();
        for (int p = 0; p < kPeers; ++p) {
            SCOPED_TRACE("peer" + std::to_string(p));
            EXPECT_EQ(inboxes_[p].gaps, 0u);
            EXPECT_EQ(inboxes_[p].received, Expected(p, count));
            // Without a fault nothing is answered twice: each poll's
            // acknowledgement counts on whichever node it lands.
            if (!fault) EXPECT_EQ(inboxes_[p].seenAgain, 0u);
        }
    }

    std::unique_ptr<RedisTestServer> redis_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::unique_ptr<Child>> nodes_;
    std::unique_ptr<Child> nginx_;
    std::uint16_t nginxPort_ = 0;
    Inbox inboxes_[kPeers];
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
};

TEST_F(DispatcherCluster, FourPeersThroughThreeNodesLoseNothingAndKeepOrder) {
    StartCluster({false, "everysec"});
    Exchange(2500, nullptr);  // 10,000 sends, 16,000 receipts
}

TEST_F(DispatcherCluster, NodeKilledMidStreamLosesNothing) {
    StartCluster({true, "everysec"});
    Exchange(600, [this] {
        nodes_[1]->Stop(SIGKILL);
        std::this_thread::sleep_for(500ms);  // the others serve meanwhile
        StartNode(1);
    });
}

TEST_F(DispatcherCluster, RedisKilledWithFsyncAlwaysLosesNothingAnswered) {
    StartCluster({true, "always"});
    Exchange(400, [this] {
        redis_->Stop(SIGKILL);
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(redis_->Start());
        // Every peer receives again within 5 s of Redis being back.
        std::uint64_t before[kPeers];
        for (int p = 0; p < kPeers; ++p) before[p] = inboxes_[p].received;
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (int p = 0; p < kPeers; ++p)
                    if (inboxes_[p].received == before[p]) return false;
                return true;
            },
            5s));
    });
}

}  // namespace
