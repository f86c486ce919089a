// QORPeerProgress.h - the progress of a long send on a terminal: bytes,
// percent and rate, redrawn in place a few times a second, and at the end
// one line with size, time and rate.
//
// Only sends of at least kMinBytes are shown, and only when the output is a
// terminal (the peer passes isatty(2)): a log file or a pipe never sees it.
// Used on one thread: Begin, then Update after each chunk, then End.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

class QORPeerProgress {
  public:
    // Smaller sends are over before progress would help.
    static constexpr std::size_t kMinBytes = 4u << 20;
    // Least time between two redraws.
    static constexpr std::chrono::milliseconds kRedrawEvery{250};

    // Writes to `out` when `isTerminal`; else does nothing at all.
    QORPeerProgress(std::FILE* out, bool isTerminal) : out_(out), terminal_(isTerminal) {}

    // Begin starts showing a send of `totalBytes` described by `what`
    // ("big.bin to bob"), when it is large enough.
    void Begin(const std::string& what, std::size_t totalBytes);
    // Update redraws the line when the last redraw is old enough.
    void Update(std::size_t sentBytes, std::size_t totalBytes);
    // End replaces the line with the summary, or with the failure.
    void End(bool succeeded);

    // Text for `bytes`, as shown: "512 B", "3.2 KiB", "5.0 MiB".
    static std::string Size(double bytes);

  private:
    void Draw(std::size_t sentBytes, std::size_t totalBytes);

    std::FILE* out_;
    bool terminal_;
    bool active_ = false;
    std::string what_;
    std::size_t total_ = 0;
    std::size_t sent_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};
