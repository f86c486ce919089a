// qor-p2p-peer - a peer of the group, driven from standard input.
//
// It loads the HTTP transport through the platform by late-type name, as any
// host does, opens the group and the peer endpoint, runs the main loop and
// reads commands on a thread of its own; received messages are printed one
// per line on standard output (docs/peer.md has the whole format).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "apps/QORPeerAdvice.h"
#include "apps/QORPeerCommand.h"
#include "apps/QORPeerFileStore.h"
#include "apps/QORPeerInputReader.h"
#include "apps/QORPeerLine.h"
#include "apps/QORPeerOptions.h"
#include "apps/QORPeerProgress.h"
#include "apps/QORPeerSignalWatcher.h"
#include "apps/QORPeerToken.h"
#include "apps/QORPeerWho.h"
#include "platform/http/QORHttpSettings.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/runtime/QORGetEnv.h"
#include "platform/threads/QORMainLoop.h"
#include "support/QORHeap.h"
#include "support/QORSha256.h"
#include "version/QORVersion.h"

namespace {

using Options = QORPeerOptions;

// Exit codes (docs/peer.md).
constexpr int kExitOk = 0;
constexpr int kExitOther = 1;        // the program could not run (no memory, no thread)
constexpr int kExitUsage = 2;        // bad flags, bad URL, unusable --ca-file, --files or token
constexpr int kExitUnreachable = 3;  // the peer could not be opened: the dispatcher's probe failed
constexpr int kExitSendFailed = 4;   // at least one send failed

// The subject of say and tell messages; files carry their name instead.
constexpr const char* kChatSubject = "chat";
constexpr const char* kTextType = "text";
constexpr const char* kFileType = "file";
// Received files go to kDefaultFilesFolder/NAME/ unless --files or --no-files.
constexpr const char* kDefaultFilesFolder = "received";
// `who` runs on the main thread, like a send: it waits this long at most.
constexpr long kWhoTimeoutMs = 10000;

void Usage(std::FILE* out) {
    std::fputs(
        // One line per form, "or:" before the second: help2man's SYNOPSIS.
        "Usage: qor-p2p-peer --name NAME --dispatcher URL [--ca-file PEM] [--files DIR | "
        "--no-files] [--token-file PATH] [--admin-token-file PATH] [--json]\n"
        "  or:  qor-p2p-peer --help | --version\n"
        "\n"
        "  --name NAME       this peer's name (else QOR_P2P_PEER_NAME)\n"
        "  --dispatcher URL  http[s]://host[:port][/path] (else QOR_P2P_DISPATCHER_URL)\n"
        "  --ca-file PEM     trust this CA for https (else the system's)\n"
        "  --files DIR       save received files there (made if missing); the default\n"
        "                    is ./received/NAME\n"
        "  --no-files        do not save received files, only check them\n"
        "  --token-file PATH send the token in PATH with every request, for a\n"
        "                    dispatcher that checks tokens (else\n"
        "                    QOR_HTTP_AUTHORIZATION_FILE); read again when it\n"
        "                    changes, so a renewed token needs no restart\n"
        "  --admin-token-file PATH\n"
        "                    the admin token `who` shows the dispatcher (else\n"
        "                    QOR_P2P_ADMIN_TOKEN_FILE); only for `who`\n"
        "  --json            each output line as one JSON object, for scripts\n"
        "\n"
        "Commands on standard input, one per line:\n"
        "  say TEXT          TEXT to the group\n"
        "  tell PEER TEXT    TEXT to one peer\n"
        "  send PEER FILE    the file to one peer\n"
        "  who               the names polling the dispatcher now (its admin API)\n"
        "  quit              (end of input does the same)\n"
        "PEER may be quoted: tell \"bob smith\" hi\n"
        "\n"
        "One line per event on standard output (docs/peer.md); progress of large\n"
        "sends on standard error when it is a terminal. SIGINT and SIGTERM end the\n"
        "peer as quit does.\n"
        "\n"
        "Exit codes: 0 ok, 1 could not run, 2 usage or bad URL, 3 dispatcher\n"
        "unreachable, 4 a send failed.\n",
        out);
}

// --json: every line goes out as its JSON object, on lineOut. Both set
// once, before any thread starts.
bool jsonLines = false;
std::FILE* lineOut = stdout;

// For --json: the peer's lines keep standard output to themselves; what
// the plug-in prints there ("Initializing pooling ...") goes to standard
// error, so that a script reads nothing but JSON objects.
bool KeepStdoutForLines(std::string* error) {
    const int lines = ::dup(STDOUT_FILENO);
    std::FILE* out = lines >= 0 ? ::fdopen(lines, "w") : nullptr;
    if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        *error = std::string("--json: cannot set standard output apart: ") + std::strerror(errno);
        if (out)
            std::fclose(out);
        else if (lines >= 0)
            ::close(lines);
        return false;
    }
    lineOut = out;
    return true;
}

// Prints one line on standard output at once: a reader on a pipe sees each
// line as it happens. The polling thread prints too (the dispatcher lost
// and regained), so each line is written whole under a lock.
void Emit(const std::string& line) {
    static std::mutex mutex;
    std::string out = line;
    if (jsonLines) {
        // Every line is built here in the line format, so it parses.
        if (auto parsed = QORPeerLine::Parse(line)) out = parsed->Json();
    }
    std::lock_guard lock(mutex);
    std::fwrite(out.data(), 1, out.size(), lineOut);
    std::fputc('\n', lineOut);
    std::fflush(lineOut);
}

// Standard error's warnings, one line each.
void Warn(const std::string& what) {
    if (!what.empty()) std::fprintf(stderr, "qor-p2p-peer: warning: %s\n", what.c_str());
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string HexCode(HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
    return text;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

// Makes the HTTP client trust `path` (a PEM file of CA certificates) in
// place of the system's bundle.
bool UseCaFile(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    QORHttpSettings settings = QORHttpSettings::Get();
    settings.caFile = path;
    return QORHttpSettings::Set(settings, error);
}

// Makes the HTTP client send the token in `path` with every request.
bool UseTokenFile(const std::string& path, std::string* error) {
    QORHttpSettings settings = QORHttpSettings::Get();
    *error = QORHttpSettings::ReadTokenFile(path, &settings.bearerToken);
    // Read again whenever it changes: a renewed token goes with the next request.
    settings.bearerTokenFile = path;
    return error->empty() && QORHttpSettings::Set(settings, error);
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program's state while it runs; everything here is used on the main
// thread only.
class Peer {
  public:
    Peer(const Options& options, std::string adminToken)
        : options_(options),
          adminToken_(std::move(adminToken)),
          progress_(stderr, ::isatty(STDERR_FILENO) == 1) {
        const QORHttpSettings http = QORHttpSettings::Get();
        advice_.dispatcherUrl = options_.dispatcher;
        advice_.hasToken = !http.bearerToken.empty();
        advice_.hasCaFile = !http.caFile.empty();
        advice_.getEnv = [](const char* name) -> const char* { return std::getenv(name); };
    }

    int Run() {
        // Before any other thread starts: they all inherit the blocked mask.
        std::string error;
        if (!signals_.Start([](int) { QORMainLoop::Quit(0); }, &error)) {
            std::fprintf(stderr, "qor-p2p-peer: %s\n", error.c_str());
            return kExitOther;
        }
        if (!options_.noFiles) {
            const bool byDefault = options_.filesFolder.empty();
            const std::string folder = byDefault
                                           ? std::string(kDefaultFilesFolder) + "/" +
                                                 QORPeerFileStore::FolderNameFor(options_.name)
                                           : options_.filesFolder;
            if (!files_.Open(folder, &error, byDefault)) {
                std::fprintf(stderr, "qor-p2p-peer: %s%s\n",
                             byDefault ? "" : "--files: ", error.c_str());
                return kExitUsage;
            }
        }
        host_.SetProgressHandler(
            [this](std::size_t sent, std::size_t total) { progress_.Update(sent, total); });
        host_.SetReachabilityHandler(
            [this](QORP2PHost::Reachability state, const std::string& reason) {
                OnReachability(state, reason);
            });
        if (!host_.Open(
                options_.name.c_str(), options_.dispatcher.c_str(),
                [this](const QORP2PReceivedMessage& message) { OnMessage(message); }, &error)) {
            const std::string advice = QORPeerAdvice::Advise(ProbeReason(error), advice_);
            std::fprintf(stderr, "qor-p2p-peer: cannot open peer %s at %s: %s%s%s\n",
                         QORPeerLine::Quote(options_.name).c_str(), options_.dispatcher.c_str(),
                         error.c_str(), advice.empty() ? "" : "\n  ", advice.c_str());
            Emit("error op=open reason=" + QORPeerLine::Quote(error) + AdviceField(advice));
            switch (host_.LastOpenFailure()) {
                case QORP2PHost::OpenFailure::Unreachable:
                    return kExitUnreachable;
                case QORP2PHost::OpenFailure::Settings:
                    return kExitUsage;
                default:
                    return kExitOther;
            }
        }
        Emit("ready name=" + QORPeerLine::Quote(options_.name) +
             " dispatcher=" + QORPeerLine::Quote(options_.dispatcher) +
             " files=" + (files_.IsOpen() ? QORPeerLine::Quote(files_.Folder()) : "-"));

        if (!input_.Start(
                0,
                [this](const std::string& line, QORPeerInputReader::Event event) {
                    OnInput(line, event);
                },
                &error)) {
            std::fprintf(stderr, "qor-p2p-peer: %s\n", error.c_str());
            host_.Close();
            return kExitOther;
        }
        QORMainLoop::Run();
        // The reader first: no command may arrive once the host is closed.
        input_.Stop();
        host_.Close();
        signals_.Stop();
        Emit("bye sent=" + std::to_string(sent_) + " failed=" + std::to_string(failed_) +
             " received=" + std::to_string(received_));
        return failed_ ? kExitSendFailed : kExitOk;
    }

  private:
    void OnInput(const std::string& line, QORPeerInputReader::Event event) {
        if (event == QORPeerInputReader::Event::End) {
            QORMainLoop::Quit(0);
            return;
        }
        if (event == QORPeerInputReader::Event::TooLong) {
            Emit("error op=command line=" + QORPeerLine::Quote(line + "...") +
                 " reason=\"longer than " + std::to_string(QORPeerInputReader::kMaxLineBytes) +
                 " bytes\"");
            return;
        }
        std::string error;
        auto command = QORPeerCommand::Parse(line, &error);
        if (!command) {
            Emit("error op=command line=" + QORPeerLine::Quote(line) +
                 " reason=" + QORPeerLine::Quote(error));
            return;
        }
        switch (command->kind) {
            case QORPeerCommand::Kind::None:
                return;
            case QORPeerCommand::Kind::Quit:
                QORMainLoop::Quit(0);
                return;
            case QORPeerCommand::Kind::Who:
                Who();
                return;
            case QORPeerCommand::Kind::Say:
                Send(nullptr, kChatSubject, kTextType, command->text);
                return;
            case QORPeerCommand::Kind::Tell:
                Send(&command->peer, kChatSubject, kTextType, command->text);
                return;
            case QORPeerCommand::Kind::Send: {
                auto bytes = ReadWholeFile(command->text, &error);
                if (!bytes) {
                    ++failed_;
                    Emit("error op=send to=" + QORPeerLine::Quote(command->peer) +
                         " type=" + kFileType + " file=" + QORPeerLine::Quote(command->text) +
                         " reason=" + QORPeerLine::Quote(error));
                    return;
                }
                progress_.Begin(BaseName(command->text) + " to " + command->peer, bytes->size());
                Send(&command->peer, BaseName(command->text), kFileType, *bytes);
                return;
            }
        }
    }

    // peer: null for the group. True when the dispatcher took every chunk.
    bool Send(const std::string* peer, const std::string& subject, const char* type,
              const std::string& data) {
        std::string why;
        const HRESULT result =
            peer ? host_.SendToPeer(peer->c_str(), subject.c_str(), type, data.data(), data.size(),
                                    &why)
                 : host_.SendToGroup(subject.c_str(), type, data.data(), data.size(), &why);
        std::string fields = "to=" + (peer ? QORPeerLine::Quote(*peer) : std::string("group")) +
                             " type=" + type + " size=" + std::to_string(data.size()) +
                             " subject=" + QORPeerLine::Quote(subject);
        if (std::string_view(type) == kFileType)
            fields += " sha256=" + QORSha256::Hex(data.data(), data.size());
        // The progress line is replaced by its summary before the result's
        // line: on a terminal that shows both, the two would share a line.
        progress_.End(SUCCEEDED(result));
        if (SUCCEEDED(result)) {
            ++sent_;
            Emit("sent " + fields);
            return true;
        }
        ++failed_;
        Emit("error op=send " + fields + " code=" + HexCode(result) + " reason=" +
             QORPeerLine::Quote(why) + AdviceField(QORPeerAdvice::Advise(why, advice_)));
        return false;
    }

    // ` advice="..."` for a line, or nothing.
    static std::string AdviceField(const std::string& advice) {
        return advice.empty() ? std::string() : " advice=" + QORPeerLine::Quote(advice);
    }

    // The HTTP client's reason inside an open failure's text ("dispatcher at
    // URL did not answer the probe: REASON").
    static std::string ProbeReason(const std::string& error) {
        const std::string marker = "did not answer the probe: ";
        const std::size_t at = error.find(marker);
        return at == std::string::npos ? error : error.substr(at + marker.size());
    }

    // On the polling thread, or the main thread after a send: one line
    // when polls start failing, one when the dispatcher refuses this peer
    // (a wrong or expired token, another poller under this name), one when
    // a request works again. advice_ is only read here.
    void OnReachability(QORP2PHost::Reachability state, const std::string& reason) {
        const std::string url = QORPeerLine::Quote(options_.dispatcher);
        const std::string advice = QORPeerAdvice::Advise(reason, advice_);
        switch (state) {
            case QORP2PHost::Reachability::Reachable:
                Emit("reachable dispatcher=" + url);
                std::fprintf(stderr, "qor-p2p-peer: dispatcher reachable again\n");
                return;
            case QORP2PHost::Reachability::Unreachable:
                Emit("unreachable dispatcher=" + url + " reason=" + QORPeerLine::Quote(reason) +
                     AdviceField(advice));
                std::fprintf(stderr, "qor-p2p-peer: dispatcher unreachable: %s%s%s\n",
                             reason.c_str(), advice.empty() ? "" : "; ", advice.c_str());
                return;
            case QORP2PHost::Reachability::Refused:
                Emit("refused dispatcher=" + url + " reason=" + QORPeerLine::Quote(reason) +
                     AdviceField(advice));
                std::fprintf(stderr, "qor-p2p-peer: the dispatcher refuses this peer: %s%s%s\n",
                             reason.c_str(), advice.empty() ? "" : "; ", advice.c_str());
                return;
        }
    }

    // Asks the admin API, as the HTTP client is set up (CA, certificate),
    // with the admin token if there is one: without, a dispatcher that
    // checks nothing still answers, and one that does says what it wants.
    void Who() {
        const QORHttpSettings http = QORHttpSettings::Get();
        QORPeerWho::Settings who;
        who.dispatcherUrl = options_.dispatcher;
        who.adminToken = adminToken_;
        who.caFile = http.caFile;
        who.clientCert = http.clientCert;
        who.clientKey = http.clientKey;
        who.timeoutMs = std::min<long>(http.timeoutMs, kWhoTimeoutMs);
        const QORPeerWho::Result result = QORPeerWho::Ask(who);
        if (!result.ok) {
            Emit("error op=who reason=" + QORPeerLine::Quote(result.error));
            return;
        }
        for (const QORPeerWho::Online& o : result.online) {
            Emit("online name=" + QORPeerLine::Quote(o.name) +
                 " poll=" + (o.held ? "held" : "between"));
        }
        Emit("who count=" + std::to_string(result.online.size()));
    }

    void OnMessage(const QORP2PReceivedMessage& message) {
        ++received_;
        const std::string type = message.type ? message.type : "";
        const std::string subject = message.subject ? message.subject : "";
        std::string line =
            "recv from=" + QORPeerLine::Quote(message.sender ? message.sender : "") +
            " to=" + (message.toGroup ? "group" : "direct") + " type=" + QORPeerLine::Quote(type) +
            " size=" + std::to_string(message.length) + " subject=" + QORPeerLine::Quote(subject);
        if (type == kTextType) {
            line += " text=" + QORPeerLine::Quote(std::string_view(message.data, message.length));
        } else {
            line += " sha256=" + QORSha256::Hex(message.data, message.length);
            if (type == kFileType) {
                if (!files_.IsOpen()) {
                    line += " saved=-";  // --no-files
                } else {
                    std::string error;
                    auto path = files_.Save(subject, message.data, message.length, &error);
                    line += path ? " saved=" + QORPeerLine::Quote(*path)
                                 : " saved=- error=" + QORPeerLine::Quote(error);
                }
            }
        }
        Emit(line);
    }

    Options options_;
    QORPeerAdvice::Context advice_;  // what Advise needs to know of this peer
    std::string adminToken_;         // for `who`; empty: none
    QORP2PHost host_;
    QORPeerFileStore files_;
    QORPeerInputReader input_;
    QORPeerSignalWatcher signals_;
    QORPeerProgress progress_;
    long sent_ = 0;
    long failed_ = 0;
    long received_ = 0;
};

int Main(int argc, char** argv) {
    Options options;
    bool help = false;
    bool version = false;
    std::string error;
    if (!QORPeerOptions::Parse(argc, argv, &options, &help, &version, &error)) {
        std::fprintf(stderr, "qor-p2p-peer: %s (see --help)\n", error.c_str());
        return kExitUsage;
    }
    if (help) {
        Usage(stdout);
        return kExitOk;
    }
    if (version) {
        std::printf("%s\n", QORVersion::Line("qor-p2p-peer").c_str());
        return kExitOk;
    }
    // The URL is checked before anything is loaded, so that a bad one is a
    // usage error and not mistaken for a dispatcher that does not answer.
    if (!QORP2PPeer::Configure(options.name.c_str(), options.dispatcher.c_str(), &error)) {
        if (error.find("out of memory") != std::string::npos) {
            std::fprintf(stderr, "qor-p2p-peer: %s\n", error.c_str());
            return kExitOther;
        }
        std::fprintf(stderr, "qor-p2p-peer: bad dispatcher URL %s: %s\n",
                     options.dispatcher.c_str(), error.c_str());
        return kExitUsage;
    }
    QORP2PPeer::Reset();
    // Without this, a bad HTTP variable would show only as a dispatcher that
    // does not answer (and the settings set below would hide it).
    if (const std::string why = QORHttpSettings::Error(); !why.empty()) {
        std::fprintf(stderr, "qor-p2p-peer: HTTP settings: %s\n", why.c_str());
        return kExitUsage;
    }
    if (!options.caFile.empty() && !UseCaFile(options.caFile, &error)) {
        std::fprintf(stderr, "qor-p2p-peer: --ca-file: %s\n", error.c_str());
        return kExitUsage;
    }
    Warn(QORHttpSettings::Warning());
    if (!options.tokenFile.empty()) {
        if (!UseTokenFile(options.tokenFile, &error)) {
            std::fprintf(stderr, "qor-p2p-peer: --token-file: %s\n", error.c_str());
            return kExitUsage;
        }
        Warn(QORHttpSettings::TokenFileWarning(options.tokenFile));
    }
    // A token for another name, or one that has expired, would be refused
    // on every poll: said now, while someone is watching, not as a peer that
    // looks ready and is not.
    if (const std::string token = QORHttpSettings::Get().bearerToken; !token.empty()) {
        if (const std::string why = QORPeerToken::Check(token, options.name, UnixNow());
            !why.empty()) {
            std::fprintf(stderr, "qor-p2p-peer: %s: %s\n",
                         options.tokenFile.empty() ? "QOR_HTTP_AUTHORIZATION_FILE" : "--token-file",
                         why.c_str());
            return kExitUsage;
        }
    }
    std::string adminToken;
    if (!options.adminTokenFile.empty()) {
        error = QORHttpSettings::ReadTokenFile(options.adminTokenFile, &adminToken);
        if (!error.empty()) {
            std::fprintf(stderr, "qor-p2p-peer: --admin-token-file: %s\n", error.c_str());
            return kExitUsage;
        }
        Warn(QORHttpSettings::TokenFileWarning(options.adminTokenFile));
    }
    if (options.json) {
        if (!KeepStdoutForLines(&error)) {
            std::fprintf(stderr, "qor-p2p-peer: %s\n", error.c_str());
            return kExitOther;
        }
        jsonLines = true;
    }
    Peer peer(options, std::move(adminToken));
    return peer.Run();
}
}  // namespace

int main(int argc, char** argv) {
    QORHeap::Tune(QORHeap::Profile::Peer);
    // Out of memory anywhere is "could not run", said as such, not an abort.
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("qor-p2p-peer: out of memory\n", stderr);
        return kExitOther;
    }
}
