/*
 * Sends state texts to the socket the service manager names in the environment, and reads how
 * often it wants a sign of life. A notifier whose socket_ is empty sends nothing and reports
 * success. Otherwise Send hands the text to sd_notify or to SendTo, which opens a socket for one
 * datagram and closes it again, so SendTo holds no descriptor between calls.
 */
#include "dispatcher/program/QORMsgServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#ifdef QOR_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// The whole text must be digits; null and empty are refused, so a getEnv result can be passed
// straight in.
bool ParseNumber(const char* text, unsigned long long& out) {
    if (!text || !*text) return false;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

QORMsgServiceNotifier QORMsgServiceNotifier::FromEnvironment(const GetEnv& getEnv) {
    QORMsgServiceNotifier n;
    if (const char* socket = getEnv("NOTIFY_SOCKET")) n.socket_ = socket;
    unsigned long long usec = 0;
    unsigned long long pid = 0;
    const char* pidText = getEnv("WATCHDOG_PID");
    // Without WATCHDOG_PID the watchdog counts as ours; with one that does not parse it does not.
    const bool ours = !pidText || (ParseNumber(pidText, pid) && pid == unsigned(::getpid()));
    if (ours && ParseNumber(getEnv("WATCHDOG_USEC"), usec) && usec > 0)
        n.watchdog_ = std::chrono::microseconds(usec);
    return n;
}

bool QORMsgServiceNotifier::Send(const std::string& state, std::string* error) const {
    if (!Enabled()) return true;
#ifdef QOR_HAVE_LIBSYSTEMD
    // sd_notify reads $NOTIFY_SOCKET itself, the variable socket_ came from.
    const int r = sd_notify(0, state.c_str());
    if (r > 0) return true;
    if (error) *error = r == 0 ? "NOTIFY_SOCKET is not set" : std::strerror(-r);
    return false;
#else
    return SendTo(socket_, state, error);
#endif
}

bool QORMsgServiceNotifier::SendTo(const std::string& address, const std::string& state,
                                   std::string* error) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@') ||
        address.size() >= sizeof to.sun_path) {
        if (error) *error = "NOTIFY_SOCKET '" + address + "' is no Unix socket address";
        return false;
    }
    std::memcpy(to.sun_path, address.data(), address.size());
    // An abstract address starts with a zero byte and is as long as its name.
    if (address[0] == '@') to.sun_path[0] = '\0';
    // A path counts its closing zero, an abstract name must not: "/abc" adds 5 bytes to the
    // offset, "@abc" adds 4.
    const socklen_t length =
        socklen_t(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '/' ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    // close may change errno, so the value is kept for the message below.
    const int saved = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(state.size())) {
        if (error) *error = "cannot notify " + address + ": " + std::strerror(saved);
        return false;
    }
    return true;
}
