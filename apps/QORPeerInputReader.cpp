#include "apps/QORPeerInputReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/threads/QORCommand.h"
#include "platform/threads/QORMainLoop.h"
#include "platform/threads/QORMainThreadMessageQueue.h"
#include "platform/threads/QORThrMessageNotification.h"

namespace {

// One line on its way to the main thread.
class LineMessage : public QORThrMessage {
  public:
    LineMessage(std::string text, QORPeerInputReader::Event what)
        : line(std::move(text)), event(what) {}
    const char* GetMessageClassName() override { return "QORPeerInputLine"; }

    std::string line;
    QORPeerInputReader::Event event;
};

}  // namespace

// Receives the queue's messages on the main thread and calls the handler.
class QORPeerInputReader::LineCommand : public QORCommand {
  public:
    explicit LineCommand(LineHandler handler)
        : QORCommand(nullptr, "qor-p2p-peer input"), handler_(std::move(handler)) {}

    int ReceiveNotification(QORBaseUnknown*, QORNotification* notification) override {
        auto* delivery = static_cast<QORThrMessageNotification*>(notification);
        if (!delivery) return 0;
        // Only LineMessages are put on this command's queue.
        auto* message = static_cast<LineMessage*>(delivery->GetMessageVar().Get());
        if (!message) return 0;
        if (handler_) handler_(message->line, message->event);
        // Taking the notification (answering 1) takes the reference that the
        // queue handed over with it: ours to release.
        message->Release();
        return 1;
    }

    // After Stop: late deliveries are dropped.
    void Forget() { handler_ = nullptr; }

  private:
    LineHandler handler_;
};

QORPeerInputReader::~QORPeerInputReader() { Stop(); }

bool QORPeerInputReader::Start(int fd, LineHandler handler, std::string* error) {
    if (thread_.joinable()) {
        *error = "the input reader runs already";
        return false;
    }
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    command_ = new LineCommand(std::move(handler));  // null when memory runs out
    queue_ = new QORMainThreadMessageQueue("qor-p2p-peer input");
    if (!command_) {
        *error = "out of memory";
        Stop();
        return false;
    }
    queue_->SetDestinationCommand(command_);
    queue_->ReactFromMainLoop();
    thread_ = std::thread([this] { ReadLoop(); });
    return true;
}

void QORPeerInputReader::Stop() {
    if (wakeFds_[1] >= 0) {
        const char byte = 0;
        (void)!::write(wakeFds_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (queue_) {
        queue_->CeaseReactingFromMainLoop();
        queue_->SetDestinationCommand(nullptr);
        delete queue_;  // releases the lines still queued
        queue_ = nullptr;
    }
    if (command_) {
        command_->Forget();
        command_->RequestDelayedDestruction();
        command_ = nullptr;
    }
    for (int& wakeFd : wakeFds_) {
        if (wakeFd >= 0) ::close(wakeFd);
        wakeFd = -1;
    }
}

void QORPeerInputReader::Put(std::string line, Event event) {
    auto* message = new LineMessage(std::move(line), event);
    queue_->PutMsg(message);  // the queue takes a reference of its own
    message->Release();
}

void QORPeerInputReader::ReadLoop() {
    std::string pending;
    bool skipping = false;  // inside a line that was too long, up to its end
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return;  // Stop
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (!pending.empty() && !skipping)
                Put(std::move(pending), Event::Line);  // no end of line
            Put(std::string(), Event::End);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t newline = pending.find('\n', start);
            if (newline == std::string::npos) break;
            if (!skipping) Put(pending.substr(start, newline - start), Event::Line);
            skipping = false;
            start = newline + 1;
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLineBytes) {
            if (!skipping) Put(pending.substr(0, 64), Event::TooLong);
            skipping = true;
            pending.clear();
        }
    }
}
