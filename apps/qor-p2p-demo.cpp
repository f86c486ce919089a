// qor-p2p-demo - a dispatcher and two peers, alice and bob, play a short
// exchange: a greeting to the group, a direct reply, a 5 MiB file checked
// by its SHA-256 on arrival, and bob leaving and coming back while alice
// keeps sending. Exit code 0 only when every message arrived intact.
//
// The dispatcher runs inside this process (the qor_msgdispatcher library)
// on a free loopback port, unless --dispatcher names one; the peers are
// qor-p2p-peer processes found beside this program, driven through pipes.
// With --auth the dispatcher checks tokens: the demo makes a key, gives
// alice and bob a token each, and shows a peer without one refused.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apps/QORPeerLine.h"
#include "apps/QORPeerProcess.h"
#include "dispatcher/QORMsgDispatcher.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "support/QORHeap.h"
#include "support/QORSha256.h"
#include "support/QORTempFolder.h"
#include "support/QORThrowawayCa.h"
#include "version/QORVersion.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kExitOk = 0;
// Also the code when the demo cannot begin at all: no temporary folder, or a peer program that may
// not be executed. Bad command lines give 2 instead.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Bounds on each wait: generous, so a loaded machine passes, and still far
// under the minute the whole demo may take when something is wrong.
constexpr milliseconds kReadyTimeout{10000};
constexpr milliseconds kMessageTimeout{10000};
// ExpectSent uses this bound for texts too, because it is not told which command it waits for.
constexpr milliseconds kFileTimeout{20000};
// Bounds a peer's exit after Quit, and also the exit of the refused peer in CheckRefused.
constexpr milliseconds kQuitTimeout{5000};

// 5 * 1 048 576 = 5 242 880 bytes. Keep it a multiple of 8: MakeFile fills whole 8-byte words, and
// a remainder would stay zero.
constexpr std::size_t kFileBytes = 5u << 20;
constexpr std::size_t kDefaultChunkBytes = 256u << 10;  // the core's default chunk
// Direct messages sent while bob is gone; AwayAndBack adds one group message, so bob finds four on
// his return.
constexpr int kAwayMessages = 3;
// Without slashes, since StartDispatcher puts the "/" before it when it builds the URL.
constexpr const char* kPathPrefix = "p2p";
// The tokens --auth makes outlast any run of the demo.
constexpr std::int64_t kDemoTokenSeconds = 3600;

// What main read from the command line. main also rejects the combinations that make no sense, so
// Demo relies on this: `https` and `auth` are set only with an empty `dispatcher`, and
// `tokenFiles` is filled only with a non-empty one.
struct Options {
    std::string dispatcher;  // external; empty: embedded
    std::string caFile;      // for an external https dispatcher
    std::string peerProgram;
    bool https = false;
    bool keep = false;  // leave the temporary folder (and the saved file) in place
    bool auth = false;
    std::map<std::string, std::string> tokenFiles;  // peer name -> its token file
};

void Usage(std::FILE* out) {
    std::fputs(
        // One line per form, "or:" before the second: help2man's SYNOPSIS.
        "Usage: qor-p2p-demo [--dispatcher URL [--ca-file PEM] [--token-file NAME=PATH]...] "
        "[--https] [--auth] [--peer PATH] [--keep]\n"
        "  or:  qor-p2p-demo --help | --version\n"
        "\n"
        "With no options, starts a dispatcher inside this process on a free loopback\n"
        "port and two peers, alice and bob, and plays the exchange.\n"
        "\n"
        "  --dispatcher URL  use this dispatcher instead (http[s]://host:port/path)\n"
        "  --ca-file PEM     the CA that the external https dispatcher's certificate\n"
        "                    comes from\n"
        "  --token-file NAME=PATH  for an external dispatcher that checks tokens: the\n"
        "                    token of peer NAME (alice, bob) is in PATH\n"
        "  --https           the embedded dispatcher serves HTTPS with a throwaway CA\n"
        "                    made with the openssl command\n"
        "  --auth            the embedded dispatcher checks tokens: a key is made,\n"
        "                    alice and bob get a token each\n"
        "  --peer PATH       the qor-p2p-peer program (default: beside this one)\n"
        "  --keep            keep the temporary folder with the file bob saved\n"
        "\n"
        "Exit code 0 when every message arrived intact, 1 otherwise, 2 usage.\n",
        out);
}

// Reads the link to the running program, so the peer is found whatever the current folder or
// argv[0] is. readlink writes no terminating zero, hence the string is built from the returned
// length. "/opt/bin/qor-p2p-demo" gives "/opt/bin"; a program directly in "/" gives "", which main
// still joins correctly to "/qor-p2p-peer". If the link cannot be read, the current folder is
// used.
std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string self(path, static_cast<std::size_t>(n));
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// Serves just the chunk count that File prints; it does not set the peers' chunk size, so a wrong
// result here would spoil a line of the transcript and not the transfer.
std::size_t ChunkBytes() {
    // The peers read the same variable (QOR_P2P_CHUNK_BYTES) for their chunks.
    if (const char* env = std::getenv("QOR_P2P_CHUNK_BYTES")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(env, &end, 10);
        // The number must reach the end of the text: "64k" stops at the k and falls back to the
        // default. An empty variable parses as 0 and falls back too, and refusing 0 keeps File
        // from dividing by zero.
        if (end && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
    }
    return kDefaultChunkBytes;
}

// Counts bytes, and the dots come on top: a SHA-256 of 64 hex digits becomes its first 16 and
// "...". Text of exactly `keep` bytes is left whole.
std::string Shorten(const std::string& text, std::size_t keep = 16) {
    return text.size() <= keep ? text : text.substr(0, keep) + "...";
}

// The transcript: one line per event, with the time since the start.
class Transcript {
  public:
    void Line(const std::string& text) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::printf("[%7.3fs] %s\n", seconds, text.c_str());
        // Output to a pipe or file is buffered in blocks; without the flush the lines would show
        // up long after their events.
        std::fflush(stdout);
    }
    // Records the failure but stops nothing: callers return by themselves. From then on Ok() is
    // false, which makes Run skip its remaining steps and Finish return the failure code.
    void Fail(const std::string& what) {
        failures_.push_back(what);
        Line("FAILED: " + what);
    }
    bool Ok() const { return failures_.empty(); }
    const std::vector<std::string>& Failures() const { return failures_; }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  private:
    // The steady clock does not jump when the system time is set, so the times in the transcript
    // cannot run backwards.
    Clock::time_point start_ = Clock::now();
    std::vector<std::string> failures_;
};

// Whole milliseconds, rounded down: 1.9 ms reads "1 ms".
std::string Ms(Clock::time_point since) {
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
    return std::to_string(ms) + " ms";
}

// One run of the demo, with all it owns. StartDispatcher fills url_, caFile_ and tokenFiles_,
// which StartPeer reads, and MakeFile fills filePath_ and fileSha_, which File reads, so those two
// come first. Steps report through log_ and count in expected_ and delivered_; Finish turns both
// into the final line and the exit code.
class Demo {
  public:
    explicit Demo(Options options) : options_(std::move(options)) {}

    int Run() {
        std::printf("qor-p2p-demo: a dispatcher and two peers, alice and bob\n");
        if (folder_.Path().empty()) {
            std::fprintf(stderr, "qor-p2p-demo: cannot make a temporary folder\n");
            return kExitFailed;
        }
        // Every early end from here on goes through Finish, so that the dispatcher is stopped and
        // the failures are listed.
        if (!StartDispatcher()) return Finish();
        if (!MakeFile()) return Finish();
        if (!StartPeer(*alice_) || !StartPeer(*bob_)) return Finish();
        // Both peers must be polling before the first group message: one that has not polled yet
        // is no member of the group and would miss the greeting.
        if (!CheckPolling(*alice_) || !CheckPolling(*bob_)) return Finish();
        if (options_.auth && !CheckRefused("mallory")) return Finish();

        // Each step runs only while everything before it went well: a
        // failure is reported once, not again by every step after it.
        if (log_.Ok()) Text(*alice_, nullptr, "Hello everyone, this is alice.");
        if (log_.Ok()) Text(*bob_, alice_.get(), "Hi alice! bob here, your greeting arrived.");
        if (log_.Ok()) File(*alice_, *bob_);
        if (log_.Ok()) AwayAndBack();
        if (log_.Ok()) Text(*bob_, nullptr, "I'm back, and nothing was lost.");

        // Both are told to quit even after a failed step. alice gets the quit command and bob the
        // end of his input, so that a good run covers both ways of ending.
        QuitPeer(*alice_, false);
        QuitPeer(*bob_, true);
        return Finish();
    }

  private:
    // Takes over the external dispatcher as given, or sets up and starts the embedded one. On
    // true, url_, caFile_ and tokenFiles_ are what the peers need; on false, the reason is already
    // in the transcript.
    bool StartDispatcher() {
        if (!options_.dispatcher.empty()) {
            url_ = options_.dispatcher;
            caFile_ = options_.caFile;
            tokenFiles_ = options_.tokenFiles;
            log_.Line("dispatcher: " + url_ + " (external)");
            return true;
        }
        QORMsgDispatcher::Settings settings;
        // Port 0 lets the kernel choose a free one, so several demos can run side by side. The
        // number is known after Start, from Port().
        settings.port = 0;
        settings.pathPrefix = kPathPrefix;
        // Lines are collected rather than printed, to keep the transcript readable; Finish prints
        // them when something failed. The lock is the one Finish holds while it reads them, as the
        // sink may be called from another thread.
        settings.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(dispatcherLogMutex_);
            dispatcherLog_.push_back(line);
        };
        if (options_.https) {
            std::string error;
            // Made before the dispatcher, whose settings carry the certificate and key. The peers
            // get the CA file through --ca-file, without which they could not verify a certificate
            // from a CA nobody knows.
            auto ca = QORThrowawayCa::Make(folder_.Path(), "demo", true, &error);
            if (!ca) {
                log_.Fail("cannot make a throwaway CA for --https: " + error);
                return false;
            }
            settings.tlsCert = ca->serverCert;
            settings.tlsKey = ca->serverKey;
            caFile_ = ca->caFile;
        }
        QORMsgToken::Key key;
        if (options_.auth) {
            key = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
            settings.authKeyFile = folder_.Path() + "/keys";
            // The key file must be complete before the dispatcher is made with its path. The same
            // key signs the tokens further down, so the dispatcher can verify them.
            if (key.secret.empty() || !WritePrivate(settings.authKeyFile, key.secret + "\n")) {
                log_.Fail("cannot make a key for --auth in " + settings.authKeyFile);
                return false;
            }
        }
        dispatcher_ = std::make_unique<QORMsgDispatcher>(settings);
        std::string error;
        if (!dispatcher_->Start(&error)) {
            log_.Fail("the embedded dispatcher did not start: " + error);
            return false;
        }
        if (options_.auth) {
            // An expiry is in Unix seconds, so this needs the system clock and not the steady one
            // used elsewhere. At 1 700 000 000 the tokens get 1 700 003 600.
            const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                kDemoTokenSeconds;
            // Each name gets a file of its own, alice.token and bob.token, and an entry in
            // tokenFiles_, where StartPeer looks it up. CheckRefused counts on its peer having
            // none.
            for (const std::string name : {"alice", "bob"}) {
                const std::string path = folder_.Path() + "/" + name + ".token";
                if (!WritePrivate(path, QORMsgToken::Make(key, name, expiry) + "\n")) {
                    log_.Fail("cannot write " + path);
                    return false;
                }
                tokenFiles_[name] = path;
            }
            log_.Line("tokens: a key in " + settings.authKeyFile + "; alice and bob get a token " +
                      "each, valid for an hour");
        }
        url_ = std::string(options_.https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(dispatcher_->Port()) + "/" + kPathPrefix;
        // Must come before the first peer starts, since a process gets its copy of the environment
        // at that moment. With an external dispatcher the proxy settings stay untouched.
        KeepLoopbackOffProxies();
        log_.Line("dispatcher: " + url_ + " (embedded" +
                  (options_.https ? ", TLS with a throwaway CA" : "") +
                  (options_.auth ? ", tokens checked)" : ")"));
        return true;
    }

    // Writes `text` into a new file that only its owner may read.
    static bool WritePrivate(const std::string& path, const std::string& text) {
        // The mode is given at creation, so the file is not readable to others even for a moment.
        // O_EXCL makes an existing path, a symbolic link included, an error instead of writing
        // into it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // A short write counts as a failure: half a key or token would be useless.
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // close stands first so that it runs after a failed write too; its own error also makes
        // the result false.
        return ::close(fd) == 0 && written;
    }

    // A peer without a token cannot even open: the dispatcher refuses its
    // probe, and the peer program exits 3.
    bool CheckRefused(const std::string& name) {
        QORPeerProcess intruder(name);
        // Refused at the door: it receives nothing, and saves nothing anywhere.
        std::vector<std::string> args{"--dispatcher", url_, "--no-files"};
        if (!caFile_.empty()) args.insert(args.end(), {"--ca-file", caFile_});
        QORChildProcess::Options quiet;
        quiet.quietStderr = true;
        std::string error;
        if (!intruder.Start(options_.peerProgram, args, quiet, &error)) {
            log_.Fail("cannot start " + name + ": " + error);
            return false;
        }
        const bool opened = intruder.WaitReady(kReadyTimeout, &error);
        const auto code = intruder.Process().Wait(kQuitTimeout);
        // Only exit code 3 counts as refused. A peer that opened, still runs after the wait or
        // ended with another code, as after a crash, is a failure. `code` is empty for a peer
        // still running, so it is tested before it is read.
        if (opened || !code || *code != 3) {
            log_.Fail(name + ", who has no token, was not refused");
            return false;
        }
        log_.Line(Pad(name) + " (no token) is refused by the dispatcher and cannot open (exit 3)");
        return true;
    }

    // The peers inherit the environment: a proxy set for the outside world
    // would otherwise catch their requests to the dispatcher on loopback.
    static void KeepLoopbackOffProxies() {
        // Both spellings, because programs differ in which one they read.
        for (const char* name : {"no_proxy", "NO_PROXY"}) {
            const char* current = std::getenv(name);
            std::string value = current && *current ? std::string(current) + "," : std::string();
            value += "127.0.0.1,localhost";
            setenv(name, value.c_str(), 1);
        }
    }

    // Random content makes the checksum meaningful: in a file of equal bytes, chunks that were
    // swapped or sent twice in place of others would go unnoticed.
    bool MakeFile() {
        filePath_ = folder_.Path() + "/demo-5MiB.bin";
        std::string bytes(kFileBytes, '\0');
        std::mt19937_64 random(std::random_device{}());
        // 5 242 880 bytes make 655 360 words of 8 bytes; the condition keeps the last copy inside
        // the string.
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(&bytes[i], &word, 8);
        }
        std::ofstream out(filePath_, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // Tested after close, because buffered bytes may reach the disk only then and a full disk
        // shows no earlier. A file that could not be opened is caught here too.
        if (!out) {
            log_.Fail("cannot write " + filePath_);
            return false;
        }
        // Hashed from memory, not read back, so that a file damaged on its way to the disk would
        // fail the comparison in File.
        fileSha_ = QORSha256::Hex(bytes.data(), bytes.size());
        return true;
    }

    // Starts the process and returns once it reports ready. The files folder and the token depend
    // on the peer's name alone, so the second bob gets the same ones as the first.
    bool StartPeer(QORPeerProcess& peer) {
        std::vector<std::string> args{"--dispatcher", url_, "--files",
                                      folder_.Path() + "/" + peer.Name() + "-files"};
        if (!caFile_.empty()) {
            args.push_back("--ca-file");
            args.push_back(caFile_);
        }
        // A peer without an entry starts without a token, as all do when neither --auth nor
        // --token-file was given.
        if (auto token = tokenFiles_.find(peer.Name()); token != tokenFiles_.end()) {
            args.push_back("--token-file");
            args.push_back(token->second);
        }
        std::string error;
        const auto start = Clock::now();
        if (!peer.Start(options_.peerProgram, args, &error) ||
            !peer.WaitReady(kReadyTimeout, &error)) {
            log_.Fail("peer " + peer.Name() + " did not start: " + error);
            return false;
        }
        log_.Line(Pad(peer.Name()) + " is up (" + Ms(start) + ")");
        return true;
    }

    // A peer is a group member once its first poll reached the dispatcher:
    // a message to itself coming back proves that.
    bool CheckPolling(QORPeerProcess& peer) {
        // The ping's `recv` line is taken here, so the next one a step waits for is its own
        // message. Pings are not counted in expected_ or delivered_.
        const auto start = Clock::now();
        peer.Command("tell " + QORPeerProcess::NameArgument(peer.Name()) + " ping");
        if (!ExpectSent(peer)) return false;
        auto line = peer.WaitFor({"recv"}, kMessageTimeout);
        if (!line || line->Get("from") != peer.Name() || line->Get("text") != "ping") {
            log_.Fail(peer.Name() + " did not hear its own ping");
            return false;
        }
        log_.Line(Pad(peer.Name()) + " polls the dispatcher (its ping came back in " + Ms(start) +
                  ")");
        return true;
    }

    // Five is the length of "alice": "bob" gets two spaces and the columns line up. Longer names,
    // such as mallory, pass unchanged.
    static std::string Pad(const std::string& name) {
        return name.size() >= 5 ? name : name + std::string(5 - name.size(), ' ');
    }

    // Waits for either answer, so a refused send is reported at once with its reason instead of
    // after the whole time-out. Call it once after each sending command; otherwise a later call
    // would take an earlier command's answer for its own.
    bool ExpectSent(QORPeerProcess& sender) {
        auto line = sender.WaitFor({"sent", "error"}, kFileTimeout);
        if (line && line->verb == "sent") return true;
        log_.Fail(sender.Name() + ": send failed: " +
                  (line ? line->Get("reason") : std::string("no answer in time")));
        return false;
    }

    // Waits for `receiver` to print the message from `sender`.
    bool ExpectText(QORPeerProcess& receiver, const QORPeerProcess& sender, bool toGroup,
                    const std::string& text, Clock::time_point sentAt) {
        // Takes the next `recv` line whatever it holds and does not search for a matching one. A
        // lost, repeated or reordered message therefore shows up as a mismatch.
        auto line = receiver.WaitFor({"recv"}, kMessageTimeout);
        if (!line) {
            log_.Fail(receiver.Name() + " did not receive \"" + text + "\"");
            return false;
        }
        const bool match = line->Get("from") == sender.Name() &&
                           line->Get("to") == (toGroup ? "group" : "direct") &&
                           line->Get("type") == "text" && line->Get("text") == text;
        if (!match) {
            log_.Fail(receiver.Name() + " expected \"" + text + "\" from " + sender.Name() +
                      " and got: from=" + line->Get("from") + " to=" + line->Get("to") +
                      " text=" + QORPeerLine::Quote(line->Get("text")));
            return false;
        }
        // Counted only after sender, route, type and text all matched.
        ++delivered_;
        log_.Line(Pad(receiver.Name()) + " <- " + Pad(sender.Name()) + " (" +
                  (toGroup ? "group" : "direct") + ") " + QORPeerLine::Quote(text) + "  (" +
                  Ms(sentAt) + ")");
        return true;
    }

    // to: null for the group.
    void Text(QORPeerProcess& from, QORPeerProcess* to, const std::string& text) {
        // Counted before sending, so that a message that fails on the way still appears in the
        // total of "%d of %d".
        ++expected_;
        const auto sentAt = Clock::now();
        from.Command((to ? "tell " + QORPeerProcess::NameArgument(to->Name()) + " " : "say ") +
                     text);
        log_.Line(Pad(from.Name()) + " -> " +
                  (to ? Pad(to->Name()) + " (direct)" : "group         ") + " " +
                  QORPeerLine::Quote(text));
        // ExpectSent has already reported the failure; waiting for the receiver would only add a
        // second one for the same message.
        if (!ExpectSent(from)) return;
        // A group message reaches everyone but its sender: here, the other.
        QORPeerProcess& receiver = to ? *to : (&from == alice_.get() ? *bob_ : *alice_);
        ExpectText(receiver, from, to == nullptr, text, sentAt);
    }

    // Checks the transfer twice: first what the receiver's `recv` line claims, then the saved file
    // itself, hashed again in this process.
    void File(QORPeerProcess& from, QORPeerProcess& to) {
        ++expected_;
        const auto sentAt = Clock::now();
        // Division rounded up, for a last chunk that is not full. 5 242 880 bytes in chunks of 262
        // 144 make exactly 20; in chunks of 1 000 000 they make 6, the last one holding 242 880.
        const std::size_t chunks = (kFileBytes + ChunkBytes() - 1) / ChunkBytes();
        log_.Line(Pad(from.Name()) + " -> " + Pad(to.Name()) + " (direct) file demo-5MiB.bin, " +
                  std::to_string(kFileBytes) + " bytes in " + std::to_string(chunks) +
                  " chunks, sha256 " + Shorten(fileSha_));
        from.Command("send " + QORPeerProcess::NameArgument(to.Name()) + " " + filePath_);
        if (!ExpectSent(from)) return;
        auto line = to.WaitFor({"recv"}, kFileTimeout);
        if (!line) {
            log_.Fail(to.Name() + " did not receive the file");
            return;
        }
        const std::string saved = line->Get("saved");
        const auto savedSha = QORSha256::HexOfFile(saved);
        // Sizes are compared as text, since the line's fields are strings. Any difference in type,
        // sender, size or checksum fails the step.
        if (line->Get("type") != "file" || line->Get("from") != from.Name() ||
            line->Get("size") != std::to_string(kFileBytes) || line->Get("sha256") != fileSha_) {
            log_.Fail(to.Name() + " received the file damaged: size=" + line->Get("size") +
                      " sha256=" + line->Get("sha256"));
            return;
        }
        // `savedSha` is empty when the file could not be hashed, so that is tested before its
        // value is used.
        if (!savedSha || *savedSha != fileSha_) {
            log_.Fail(to.Name() + " did not save the file intact at " + saved);
            return;
        }
        ++delivered_;
        // Set only for a file that passed both checks, so Finish names no damaged one.
        savedFile_ = saved;
        log_.Line(Pad(to.Name()) + " <- " + Pad(from.Name()) + " (direct) file of " +
                  line->Get("size") + " bytes, sha256 matches, saved as " + saved + "  (" +
                  Ms(sentAt) + ")");
    }

    // bob goes; alice keeps sending to him and to the group; bob comes back
    // and finds every message the dispatcher kept for him, in order.
    void AwayAndBack() {
        const auto quitAt = Clock::now();
        // bob must have exited before alice sends: otherwise his old process could still take the
        // messages and nothing would have to be kept for him.
        auto code = bob_->Quit(kQuitTimeout);
        if (!code || *code != 0) {
            log_.Fail("bob did not leave cleanly (" +
                      (code ? "exit code " + std::to_string(*code) : std::string("still running")) +
                      ")");
            return;
        }
        log_.Line("bob   leaves (exit 0 after " + Ms(quitAt) + ")");

        // One list serves for sending and for checking, so its order is the order bob must see:
        // (1/3), (2/3), (3/3), then the group message.
        std::vector<std::pair<bool, std::string>> away;  // (to the group, text)
        for (int i = 1; i <= kAwayMessages; ++i)
            away.emplace_back(false, "While you were away, bob (" + std::to_string(i) + "/" +
                                         std::to_string(kAwayMessages) + ")");
        away.emplace_back(true, "News for the group while bob is away.");
        // One start for the whole batch: the times printed on arrival include the remaining sends
        // and bob's restart, not just the delivery.
        const auto sentAt = Clock::now();
        for (const auto& [toGroup, text] : away) {
            ++expected_;
            alice_->Command((toGroup ? std::string("say ") : "tell bob ") + text);
            log_.Line("alice -> " + std::string(toGroup ? "group         " : "bob   (direct)") +
                      " " + QORPeerLine::Quote(text));
            // Each message is acknowledged before the next goes out. This fixes their order, and
            // all four are with the dispatcher before bob starts again.
            if (!ExpectSent(*alice_)) return;
        }
        // The new peer has the same name, which is how the dispatcher knows whose messages it
        // kept. bob_ is refilled at once, so Run can use *bob_ even when the restart fails.
        bobFirst_ = std::move(bob_);
        bob_ = std::make_unique<QORPeerProcess>("bob");
        // No CheckPolling here: it takes the next `recv` line for its ping and would fail on the
        // first of the kept messages.
        if (!StartPeer(*bob_)) return;
        log_.Line("bob   is back");
        for (const auto& [toGroup, text] : away) {
            if (!ExpectText(*bob_, *alice_, toGroup, text, sentAt)) return;
        }
    }

    void QuitPeer(QORPeerProcess& peer, bool endOfInput) {
        // The backlog below is looked at only after the exit, when the peer can print nothing
        // more.
        auto code = peer.Quit(kQuitTimeout, endOfInput);
        if (!code || *code != 0) {
            log_.Fail(peer.Name() + " did not end cleanly (" +
                      (code ? "exit code " + std::to_string(*code) : std::string("still running")) +
                      ")");
            return;
        }
        // Whatever is still in its backlog arrived unasked: a duplicate or a
        // stray message.
        for (const auto& line : peer.Backlog("recv"))
            log_.Fail(peer.Name() + " received an unexpected message from " + line.Get("from") +
                      ": " + QORPeerLine::Quote(Shorten(line.Get("text"), 40)));
        log_.Line(Pad(peer.Name()) + " quits (" + (endOfInput ? "end of input" : "quit") +
                  "), exit 0");
    }

    // The common end of good and failed runs: stops the dispatcher, says what becomes of the
    // folder, prints the verdict and returns the exit code.
    int Finish() {
        // Null for an external dispatcher, or when the setup failed before one was made. An
        // unclean stop is recorded before Ok() is asked, so it fails the whole demo.
        if (dispatcher_) {
            std::string error;
            if (!dispatcher_->Stop(&error))
                log_.Fail("the dispatcher did not stop cleanly: " + error);
        }
        // The folder goes with the demo: say where the file was first.
        if (options_.keep) {
            folder_.Keep();
            log_.Line("kept " + folder_.Path() +
                      (savedFile_.empty() ? "" : "; the received file is " + savedFile_));
        } else {
            log_.Line(std::string(
                          savedFile_.empty() ? "" : "bob saved the file as " + savedFile_ + "; ") +
                      "removing " + folder_.Path() + " (--keep keeps it)");
        }
        if (log_.Ok()) {
            std::printf("demo OK: %d of %d messages arrived intact (one a 5 MiB file), in %.2f s\n",
                        delivered_, expected_, log_.Seconds());
            return kExitOk;
        }
        // The sink takes the same lock for each line it adds. Ok() was false, so there is at least
        // one failure and front() below has something to return.
        std::lock_guard<std::mutex> lock(dispatcherLogMutex_);
        for (const auto& line : dispatcherLog_) std::printf("  dispatcher log: %s\n", line.c_str());
        std::printf("demo FAILED: %d of %d messages arrived intact; %zu failure(s), first: %s\n",
                    delivered_, expected_, log_.Failures().size(), log_.Failures().front().c_str());
        return kExitFailed;
    }

    Options options_;
    Transcript log_;
    // Members are destroyed in reverse order, so the folder outlives the peers and the dispatcher
    // that use its files.
    QORTempFolder folder_{"qor-p2p-demo"};
    // Finish stops it while the log and its mutex still exist; those are declared later and so are
    // destroyed before it.
    std::unique_ptr<QORMsgDispatcher> dispatcher_;
    std::mutex dispatcherLogMutex_;
    std::vector<std::string> dispatcherLog_;  // shown when something failed
    std::string url_;
    std::string caFile_;
    std::map<std::string, std::string> tokenFiles_;  // peer name -> its token file
    std::string filePath_;
    std::string fileSha_;
    std::string savedFile_;  // where the receiver saved the file, once it has
    // The object exists from the start, its process only from StartPeer on. That is why Run may
    // use *alice_ and *bob_ without a test for null.
    std::unique_ptr<QORPeerProcess> alice_ = std::make_unique<QORPeerProcess>("alice");
    std::unique_ptr<QORPeerProcess> bob_ = std::make_unique<QORPeerProcess>("bob");
    std::unique_ptr<QORPeerProcess> bobFirst_;  // the first bob, once he has left
    // A full run counts 8: greeting, reply, file, four while bob is away, and his last message.
    int expected_ = 0;
    int delivered_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The demo's process is the dispatcher's: the peers are programs of their own.
    QORHeap::Tune(QORHeap::Profile::Server);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves `i` past it. For an option at the end of the line it
        // returns false, so the chain below falls through to "bad argument".
        auto value = [&](std::string* target) {
            if (i + 1 >= argc) return false;
            *target = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("%s\n", QORVersion::Line("qor-p2p-demo").c_str());
            return kExitOk;
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--auth") {
            options.auth = true;
        } else if (std::string pair; arg == "--token-file" && value(&pair)) {
            const std::size_t equals = pair.find('=');
            // The split is at the first "=", so a path may contain one but a name may not.
            // "alice", "=path" and "alice=" are all refused; a second token for the same name
            // replaces the first.
            if (equals == 0 || equals == std::string::npos || equals + 1 == pair.size()) {
                std::fprintf(stderr, "qor-p2p-demo: --token-file wants NAME=PATH, got %s\n",
                             pair.c_str());
                return kExitUsage;
            }
            options.tokenFiles[pair.substr(0, equals)] = pair.substr(equals + 1);
        } else if ((arg == "--dispatcher" && value(&options.dispatcher)) ||
                   (arg == "--ca-file" && value(&options.caFile)) ||
                   (arg == "--peer" && value(&options.peerProgram))) {
        } else {
            // Reached by unknown options and by known ones that lack their value.
            std::fprintf(stderr, "qor-p2p-demo: bad argument: %s (see --help)\n", arg.c_str());
            return kExitUsage;
        }
    }
    // These checks wait until the loop is done, so the order of the options does not matter.
    if (options.https && !options.dispatcher.empty()) {
        std::fprintf(stderr,
                     "qor-p2p-demo: --https is for the embedded dispatcher; for an external one "
                     "give an https URL (and --ca-file)\n");
        return kExitUsage;
    }
    if (options.auth && !options.dispatcher.empty()) {
        std::fprintf(stderr,
                     "qor-p2p-demo: --auth is for the embedded dispatcher; for an external one "
                     "give each peer's token with --token-file NAME=PATH\n");
        return kExitUsage;
    }
    if (!options.tokenFiles.empty() && options.dispatcher.empty()) {
        std::fprintf(stderr,
                     "qor-p2p-demo: --token-file is for an external dispatcher; the embedded one "
                     "makes its tokens with --auth\n");
        return kExitUsage;
    }
    if (options.peerProgram.empty()) options.peerProgram = ProgramFolder() + "/qor-p2p-peer";
    // Tested before anything is set up, so a missing peer program gives one clear message instead
    // of a failure after the dispatcher has started.
    if (::access(options.peerProgram.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "qor-p2p-demo: cannot run the peer program %s\n",
                     options.peerProgram.c_str());
        return kExitFailed;
    }
    Demo demo(std::move(options));
    return demo.Run();
}
