/*
 * Writes a small nginx configuration around the caller's http block, runs nginx on it as a child
 * process and probes the port until a connection succeeds. Start repeats this with a new port when
 * nginx ends early or does not listen in time, and puts the error log in the message once the
 * attempts are used up. Port and Url reflect the port tried last.
 */
#include "tests/support/QORTestNginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/QORChildProcess.h"
#include "tests/support/QORTestPort.h"

namespace {

constexpr auto kStartBound = std::chrono::seconds(10);  // nginx listens
constexpr int kPortAttempts = 3;                        // a port taken meanwhile

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Probes with a real TCP connection that is closed at once, so the server sees a client that sends
// no request.
bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// QORChildProcess, and unique_ptr needs the full type to delete it.
QORTestNginx::QORTestNginx() = default;
QORTestNginx::~QORTestNginx() = default;

std::string QORTestNginx::Binary() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

bool QORTestNginx::Start(const std::string& folder,
                         const std::function<std::string(int port)>& httpBlock,
                         std::string* error) {
    const std::string binary = Binary();
    if (binary.empty()) {
        *error = "nginx is not installed (scripts/common.sh installs it)";
        return false;
    }
    const std::string conf = folder + "/nginx.conf";
    const std::string log = folder + "/error.log";
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        port_ = QORTestPort::Free();
        // The block is built again on each attempt because it names the port. An empty one ends
        // Start at once, as a new port would not help.
        const std::string block = httpBlock(port_);
        if (block.empty()) {
            *error = "no configuration to run";
            return false;
        }
        // Both streams are temporaries, closed at the end of their statement, so the files are
        // complete before nginx reads them.
        std::ofstream(folder + "/qor.conf") << block;
        std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                            << "pid " << folder << "/nginx.pid;\n"
                            << "error_log " << log << " warn;\n"
                            << "events { worker_connections 64; }\n"
                            << "http {\n  access_log off;\n"
                            << "  client_body_temp_path " << folder << "/body;\n"
                            << "  proxy_temp_path " << folder << "/proxy;\n"
                            << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
                            << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
                            << "  scgi_temp_path " << folder << "/scgi;\n"
                            << "  include " << folder << "/qor.conf;\n}\n";
        process_ = std::make_unique<QORChildProcess>();
        QORChildProcess::Options options;
        options.pipeStdin = false;
        options.pipeStdout = false;
        // The -e option sends errors from before the configuration is read to the same log that
        // the final message quotes.
        if (!process_->Start({binary, "-p", folder, "-c", conf, "-e", log}, options, error))
            return false;
        const auto until = std::chrono::steady_clock::now() + kStartBound;
        while (process_->IsRunning() && !process_->Wait(std::chrono::milliseconds(0)) &&
               !Listening(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A connection alone is not enough: another process that took the port would accept it
        // too, while nginx itself had ended.
        if (process_->IsRunning() && Listening(port_)) return true;
        process_.reset();  // the port was taken meanwhile, or the configuration is bad
    }
    *error = "nginx did not start:\n" + ReadFile(log);
    return false;
}

std::string QORTestNginx::Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}
