/*
 * Shows one long send on a single terminal line that is overwritten until the send ends. Begin
 * decides whether the send is shown and resets the counters and the clock, Update records the
 * count and redraws at most once per interval, and End writes the closing line. All three share
 * active_: while it is false, Update and End return without output, so a caller need not ask
 * whether a send is shown.
 */
#include "apps/QORPeerProgress.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string QORPeerProgress::Size(double bytes) {
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else if (bytes < 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    else
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    return text;
}

void QORPeerProgress::Begin(const std::string& what, std::size_t totalBytes) {
    // Decided afresh for each send: on a terminal, 4194304 bytes are shown and one byte less is
    // not.
    active_ = terminal_ && totalBytes >= kMinBytes;
    if (!active_) return;
    what_ = what;
    total_ = totalBytes;
    sent_ = 0;
    start_ = Clock::now();
    lastDraw_ = start_;
    Draw(0, totalBytes);
}

void QORPeerProgress::Update(std::size_t sentBytes, std::size_t totalBytes) {
    if (!active_) return;
    // Stored before the time check below, so that a failure line from End gives the latest count,
    // not the last drawn one.
    sent_ = sentBytes;
    const auto now = Clock::now();
    if (now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    Draw(sentBytes, totalBytes);
}

void QORPeerProgress::Draw(std::size_t sentBytes, std::size_t totalBytes) {
    const double elapsed = Seconds(Clock::now() - start_);
    const double rate = elapsed > 0 ? sentBytes / elapsed : 0;
    // The 100.0 makes the product a double, and the cast rounds down: 5242879 of 5242880 bytes
    // still shows 99%.
    const int percent = totalBytes ? static_cast<int>(100.0 * sentBytes / totalBytes) : 100;
    // \r and erase-to-end: the line is redrawn in place.
    std::fprintf(out_, "\r\033[Ksending %s: %s of %s (%d%%), %s/s", what_.c_str(),
                 Size(static_cast<double>(sentBytes)).c_str(),
                 Size(static_cast<double>(totalBytes)).c_str(), percent, Size(rate).c_str());
    std::fflush(out_);
}

void QORPeerProgress::End(bool succeeded) {
    if (!active_) return;
    active_ = false;
    const double elapsed = Seconds(Clock::now() - start_);
    if (succeeded) {
        std::fprintf(out_, "\r\033[Ksent %s: %s in %.2f s (%s/s)\n", what_.c_str(),
                     Size(static_cast<double>(total_)).c_str(), elapsed,
                     Size(elapsed > 0 ? total_ / elapsed : 0).c_str());
    } else {
        std::fprintf(out_, "\r\033[Ksending %s failed after %s of %s\n", what_.c_str(),
                     Size(static_cast<double>(sent_)).c_str(),
                     Size(static_cast<double>(total_)).c_str());
    }
    std::fflush(out_);
}
