/*
 * Forks redis-server processes and drives them through redis-cli, parsing its text output instead
 * of speaking the protocol. Start picks ports, launches the nodes, joins them and waits for
 * health; a failed attempt is torn down before the next one. Nodes are addressed by their index in
 * nodes_, and the pid there decides whether one counts as running, so the queries pass over a
 * killed node. A slot is moved by BeginMove, then MigrateKeys until it returns 0, then FinishMove.
 * Methods marked const leave this object alone but may well change the cluster.
 */
#include "tests/support/QORTestRedisCluster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/QORTestPort.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Attempts at starting the whole cluster when a port was taken meanwhile.
constexpr int kStartAttempts = 3;
// How long a node may take to answer PING, and the cluster to become healthy.
constexpr auto kNodeStartTimeout = std::chrono::seconds(10);
constexpr auto kHealthyTimeout = std::chrono::seconds(20);
constexpr auto kPollPause = milliseconds(50);
// The most output read from one tool run.
constexpr std::size_t kMaxToolOutput = 4 << 20;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Splits tool output into lines, dropping empty ones and a trailing carriage return. Redis ends
// the lines of its CLUSTER INFO and INFO replies with CRLF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

// mkdtemp replaces the X's in place, so the template must be a writable array. If it fails, dir_
// stays empty and StartOnce reports that.
QORTestRedisCluster::QORTestRedisCluster(Options options) : options_(options) {
    char tmpl[] = "/tmp/qor-redis-cluster-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
}

QORTestRedisCluster::~QORTestRedisCluster() {
    // The nodes go first, since a running one could still write into the folder being removed. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    KillAll();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void QORTestRedisCluster::KillAll() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) Kill(i);
}

// Runs a program found through PATH with stdout and stderr joined in one pipe, and returns the
// text only for exit code 0 in time. *exitCode becomes 127 when the program could not be executed
// and -1 when a signal ended it, as after a time-out.
std::optional<std::string> QORTestRedisCluster::Tool(const std::vector<std::string>& args,
                                                     milliseconds timeout, int* exitCode) {
    int fds[2];
    // O_CLOEXEC closes the original pipe ends in the executed program. The copies that dup2 makes
    // on 1 and 2 do not inherit the flag, so output still flows.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // With /dev/null as stdin, a tool that asks a question reads end of file instead of
        // waiting on the test's terminal.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    const auto until = Clock::now() + timeout;
    bool timedOut = false;
    while (true) {
        // The time left is worked out anew each round, so a tool that keeps printing cannot extend
        // its deadline.
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A poll that times out or is interrupted goes back to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // End of file arrives once the write ends are all closed, which is why the parent closed
        // its own copy before this loop.
        if (n <= 0) break;
        // Past the limit the output is still read but dropped; if reading stopped, the tool would
        // block on a full pipe. The size is checked before appending, so the result may exceed the
        // limit by less than one buffer.
        if (out.size() < kMaxToolOutput) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitCode) *exitCode = code;
    if (timedOut || code != 0) return std::nullopt;
    return out;
}

std::optional<std::string> QORTestRedisCluster::Cli(std::size_t node,
                                                    const std::vector<std::string>& args,
                                                    milliseconds timeout) const {
    std::vector<std::string> all = {"redis-cli", "-h", "127.0.0.1", "-p",
                                    std::to_string(nodes_[node].port)};
    all.insert(all.end(), args.begin(), args.end());
    return Tool(all, timeout, nullptr);
}

bool QORTestRedisCluster::Start(std::string* why) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (StartOnce(why)) return true;
        // The children must be reaped before the next attempt, because StartOnce overwrites nodes_
        // and would lose their pids. The files go too: node folders are reused by index, and an
        // old nodes.conf would bring back the previous cluster's state.
        KillAll();
        std::error_code ec;
        for (auto& entry : std::filesystem::directory_iterator(dir_, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }
    return false;
}

// One complete attempt. It returns at the first failure and leaves any nodes already started to
// the caller, which kills them.
bool QORTestRedisCluster::StartOnce(std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    if (dir_.empty()) return fail("no temporary folder");
    // The defaults give 3 * (1 + 1) = 6 nodes, and so 12 ports.
    const std::size_t n =
        static_cast<std::size_t>(options_.primaries * (1 + options_.replicasPerPrimary));
    nodes_.assign(n, NodeProcess{});
    std::set<int> taken;
    for (auto& node : nodes_) {
        for (int* p : {&node.port, &node.busPort}) {
            // QORTestPort does not hold a port for the caller, so it may give the same one twice.
            // Up to 20 draws look for a port that is neither 0 nor already used in this cluster,
            // client and bus ports alike.
            for (int tries = 0; tries < 20 && (*p == 0 || taken.count(*p)); ++tries)
                *p = QORTestPort::Free();
            if (*p == 0 || taken.count(*p)) return fail("no free loopback port");
            taken.insert(*p);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!StartNode(i))
            return fail("redis-server on port " + std::to_string(Port(i)) + " did not start (see " +
                        dir_ + ")");
    }
    std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
    for (const auto& node : nodes_) create.push_back("127.0.0.1:" + std::to_string(node.port));
    for (const char* a : {"--cluster-replicas", "", "--cluster-yes"}) create.push_back(a);
    // Fills the empty placeholder left between --cluster-replicas and --cluster-yes. With 6 nodes
    // the list has 3 + 6 + 3 = 12 entries, so the value goes at index 10.
    create[create.size() - 2] = std::to_string(options_.replicasPerPrimary);
    int code = 0;
    auto out = Tool(create, std::chrono::seconds(30), &code);
    if (!out) return fail("redis-cli --cluster create failed with " + std::to_string(code));
    // The create command's success is not taken as the end: nodes may still be learning the slot
    // map, and replicas may still be syncing.
    return Healthy(std::chrono::duration_cast<milliseconds>(kHealthyTimeout), why);
}

// Launches node i and polls it with PING until it answers. The port and bus port must already be
// set in nodes_[i].
bool QORTestRedisCluster::StartNode(std::size_t i) {
    const std::string dir = dir_ + "/node" + std::to_string(i);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::vector<std::string> args = {
        "redis-server", "--bind", "127.0.0.1", "--port", std::to_string(nodes_[i].port),
        "--cluster-enabled", "yes", "--cluster-port", std::to_string(nodes_[i].busPort),
        "--cluster-config-file", dir + "/nodes.conf", "--cluster-node-timeout",
        std::to_string(options_.nodeTimeoutMs), "--cluster-require-full-coverage",
        options_.requireFullCoverage ? "yes" : "no",
        // A replica's first sync starts at once, not
        // after the default 5 s wait for more replicas.
        "--repl-diskless-sync-delay", "0", "--dir", dir, "--save", "", "--appendonly",
        options_.appendOnly ? "yes" : "no", "--appendfsync", "always", "--logfile",
        dir + "/redis.log"};
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("redis-server", argv.data());
        ::_exit(127);
    }
    // Stored before the wait, so that a node which never answers is still found by KillAll after
    // the time-out.
    nodes_[i].pid = pid;
    const auto until = Clock::now() + kNodeStartTimeout;
    while (Clock::now() < until) {
        auto pong = Cli(i, {"PING"}, milliseconds(1000));
        if (pong && Contains(*pong, "PONG")) return true;
        int status = 0;
        // waitpid has reaped the child at this point, so the pid is cleared; the system may give
        // that number to another process, which Kill must not hit.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            nodes_[i].pid = -1;  // it died: a port taken, or a setting refused
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return false;
}

std::string QORTestRedisCluster::Seeds() const {
    std::string s = "redis-cluster://";
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        s += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(nodes_[i].port);
    return s;
}

std::string QORTestRedisCluster::NodeId(std::size_t node) const {
    auto out = Cli(node, {"CLUSTER", "MYID"});
    if (!out) return {};
    auto w = Words(*out);
    return w.empty() ? std::string() : w[0];
}

// Asks each running node for its view of the cluster and maps the owner's port back to an index in
// nodes_. One node that fails to answer, knows no owner or disagrees makes the result nullopt, as
// does having no running node.
std::optional<std::size_t> QORTestRedisCluster::PrimaryOf(unsigned slot) const {
    std::optional<std::size_t> agreed;
    bool asked = false;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!Running(i)) continue;
        auto out = Cli(i, {"CLUSTER", "NODES"});
        if (!out) return std::nullopt;
        std::optional<std::size_t> owner;
        // id host:port@bus flags master-id ping pong epoch state slots...
        for (const auto& line : Lines(*out)) {
            auto w = Words(line);
            // The first eight words are fixed fields and slots follow from index 8. The test for
            // "fail" also matches "fail?", so a primary merely suspected of failure is not
            // accepted as owner.
            if (w.size() < 8 || !Contains(w[2], "master") || Contains(w[2], "fail")) continue;
            for (std::size_t k = 8; k < w.size(); ++k) {
                if (w[k].front() == '[') continue;  // a slot being moved
                // A slot entry is a range or a single number: "0-5460" gives a = 0 and b = 5460,
                // while "7000" gives 7000 for both.
                const auto dash = w[k].find('-');
                const unsigned a = static_cast<unsigned>(std::stoul(w[k].substr(0, dash)));
                const unsigned b = dash == std::string::npos
                                       ? a
                                       : static_cast<unsigned>(std::stoul(w[k].substr(dash + 1)));
                if (slot < a || slot > b) continue;
                const auto colon = w[1].find(':');
                const int port = std::stoi(w[1].substr(colon + 1, w[1].find('@') - colon - 1));
                for (std::size_t j = 0; j < nodes_.size(); ++j) {
                    if (nodes_[j].port == port) owner = j;
                }
            }
        }
        // The first node asked has nothing to agree with; asked marks that agreed holds a real
        // answer from then on.
        if (!owner || (asked && agreed != owner)) return std::nullopt;
        agreed = owner;
        asked = true;
    }
    return agreed;
}

std::vector<std::size_t> QORTestRedisCluster::Primaries() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (!Running(i)) continue;
        auto role = Cli(i, {"ROLE"});
        // ROLE prints the role as its first line, so only the start of the output is compared. A
        // node that does not answer is left out.
        if (role && role->rfind("master", 0) == 0) out.push_back(i);
    }
    return out;
}

// Polls in rounds, and only a round in which all running nodes pass counts. The first failing node
// ends its round and sets the reason, so *why describes the latest failure. Killed nodes are
// skipped, which lets a cluster that has lost a node become healthy again.
bool QORTestRedisCluster::Healthy(milliseconds timeout, std::string* why) const {
    const auto until = Clock::now() + timeout;
    std::string last;
    while (Clock::now() < until) {
        bool ok = true;
        for (std::size_t i = 0; i < nodes_.size() && ok; ++i) {
            if (!Running(i)) continue;
            auto info = Cli(i, {"CLUSTER", "INFO"}, milliseconds(1000));
            if (!info || !Contains(*info, "cluster_state:ok")) {
                ok = false;
                last = "node on port " + std::to_string(Port(i)) + " says the cluster is not ok";
                break;
            }
            auto repl = Cli(i, {"INFO", "replication"}, milliseconds(1000));
            // INFO calls a replica "slave". A primary has no link to check and passes as soon as
            // it answers.
            if (!repl ||
                (Contains(*repl, "role:slave") && !Contains(*repl, "master_link_status:up"))) {
                ok = false;
                last = "replica on port " + std::to_string(Port(i)) + " has not synced";
            }
        }
        if (ok) return true;
        std::this_thread::sleep_for(kPollPause);
    }
    if (why) *why = "not healthy in time: " + last;
    return false;
}

void QORTestRedisCluster::Kill(std::size_t node) {
    // The guard makes a second Kill harmless and matters for the call below: kill() with pid -1
    // would signal all processes the user may signal.
    if (nodes_[node].pid <= 0) return;
    ::kill(nodes_[node].pid, SIGKILL);
    int status = 0;
    ::waitpid(nodes_[node].pid, &status, 0);
    nodes_[node].pid = -1;
}

// Both phases share one deadline: if the new owner shows up after 3 s of a 10 s timeout, Healthy
// gets the remaining 7 s. A PrimaryOf without a result, usual while views still differ, just means
// another round.
std::optional<std::size_t> QORTestRedisCluster::WaitPromotion(unsigned slot, std::size_t old,
                                                              milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        auto owner = PrimaryOf(slot);
        if (owner && *owner != old) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() > 0 && Healthy(left, nullptr)) return owner;
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return std::nullopt;
}

bool QORTestRedisCluster::BeginMove(unsigned slot, std::size_t from, std::size_t to) const {
    const std::string s = std::to_string(slot);
    // The target is set to importing before the source is set to migrating. From then on the
    // source sends clients to the target with ASK for keys it lacks, and the target must be ready
    // to serve them.
    auto a = Cli(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", NodeId(from)});
    auto b = Cli(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", NodeId(to)});
    return a && Contains(*a, "OK") && b && Contains(*b, "OK");
}

int QORTestRedisCluster::MigrateKeys(unsigned slot, std::size_t from, std::size_t to,
                                     int count) const {
    auto keys =
        Cli(from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), std::to_string(count)});
    // -1 means failure and 0 means the source has no keys left in the slot, so a caller can repeat
    // until 0.
    if (!keys) return -1;
    auto list = Lines(*keys);
    if (list.empty()) return 0;
    // The empty key argument tells MIGRATE that the keys follow KEYS, so one command moves the
    // whole batch. The "0" is the destination database and "5000" the time-out in milliseconds.
    std::vector<std::string> args = {"MIGRATE", "127.0.0.1", std::to_string(Port(to)), "", "0",
                                     "5000",    "KEYS"};
    args.insert(args.end(), list.begin(), list.end());
    auto out = Cli(from, args);
    return out && Contains(*out, "OK") ? static_cast<int>(list.size()) : -1;
}

bool QORTestRedisCluster::FinishMove(unsigned slot, std::size_t to) const {
    const std::string id = NodeId(to);
    bool ok = true;
    // The new owner first, so that the old one never points at a node that
    // does not know yet that it owns the slot.
    std::vector<std::size_t> order = {to};
    for (std::size_t p : Primaries())
        if (p != to) order.push_back(p);
    for (std::size_t p : order) {
        auto out = Cli(p, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id});
        // A refusal is remembered but does not stop the loop, so the remaining primaries still
        // hear of the new owner.
        ok = ok && out && Contains(*out, "OK");
    }
    return ok;
}

bool QORTestRedisCluster::Reshard(std::size_t from, std::size_t to, int count,
                                  std::string* why) const {
    int code = 0;
    // The reshard tool needs just one node's address to discover the cluster, but takes source and
    // target as node ids, hence the NodeId calls.
    auto out = Tool({"redis-cli", "--cluster", "reshard", "127.0.0.1:" + std::to_string(Port(from)),
                     "--cluster-from", NodeId(from), "--cluster-to", NodeId(to), "--cluster-slots",
                     std::to_string(count), "--cluster-yes"},
                    std::chrono::seconds(30), &code);
    if (!out && why) *why = "redis-cli --cluster reshard failed with " + std::to_string(code);
    return out.has_value();
}
