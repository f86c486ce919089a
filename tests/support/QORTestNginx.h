// QORTestNginx.h - the Debian package's nginx, started by a test as one
// process (no daemon, no master) on a fresh loopback port, with its own
// configuration, prefix, pid, logs and temp folders in the test's folder.
//
// The test gives what goes inside the http block, as a function of the port
// nginx is to listen on: nginx cannot be told to pick a port itself, so a
// free one is chosen, and chosen again (up to three times) when another
// process took it meanwhile. The process is killed and reaped when the
// object goes. Not thread-safe: one test thread drives it.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QORChildProcess;

class QORTestNginx {
  public:
    QORTestNginx();
    ~QORTestNginx();
    QORTestNginx(const QORTestNginx&) = delete;
    QORTestNginx& operator=(const QORTestNginx&) = delete;

    // Binary gives the nginx program's path; empty when it is not installed
    // (scripts/common.sh installs it for the tests).
    static std::string Binary();

    // Start writes `folder`/nginx.conf around httpBlock(port) and starts
    // nginx on it; true once it listens. False, with *error holding the
    // reason and nginx's error log, when it did not start.
    bool Start(const std::string& folder, const std::function<std::string(int port)>& httpBlock,
               std::string* error);

    int Port() const { return port_; }
    // Url gives `scheme`://127.0.0.1:PORT`path`.
    std::string Url(const std::string& scheme, const std::string& path) const;

  private:
    int port_ = 0;                              // nginx's listening port, once started
    std::unique_ptr<QORChildProcess> process_;  // nginx itself; owned here
};
