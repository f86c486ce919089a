// QORPeerInputReader.h - reads lines from a file descriptor (qor-p2p-peer's
// standard input) on a thread of its own and hands each to the main thread.
//
// The lines travel through a platform main-thread queue to a command, so the
// callback runs inside QORMainLoop, in the order the lines were read. A line
// longer than kMaxLineBytes is not delivered: the callback gets
// Event::TooLong instead (and the line's start). The last call is
// Event::End (end of input or a read error), with an empty line.
//
// Start and Stop run on the main thread. Stop ends the thread at once, even
// while it waits for input (a wake pipe), and joins it; lines read but not
// yet delivered are dropped. Safe to call more than once.
#pragma once

#include <functional>
#include <string>
#include <thread>

class QORMainThreadMessageQueue;

class QORPeerInputReader {
  public:
    enum class Event { Line, TooLong, End };
    typedef std::function<void(const std::string& line, Event event)> LineHandler;

    QORPeerInputReader() = default;
    ~QORPeerInputReader();

    // False, with *error saying why, when the queue or the thread cannot be
    // set up.
    bool Start(int fd, LineHandler handler, std::string* error);
    void Stop();

    QORPeerInputReader(const QORPeerInputReader&) = delete;
    QORPeerInputReader& operator=(const QORPeerInputReader&) = delete;

  private:
  public:
    // Longest line accepted; the rest of a longer one is skipped, so a
    // stream with no end of line cannot grow memory without end.
    static constexpr std::size_t kMaxLineBytes = 1 << 20;

  private:
    void ReadLoop();
    void Put(std::string line, Event event);

    int fd_ = -1;                                 // not owned
    int wakeFds_[2] = {-1, -1};                   // owned: Stop writes to [1], the thread polls [0]
    QORMainThreadMessageQueue* queue_ = nullptr;  // owned
    class LineCommand;
    LineCommand* command_ = nullptr;  // handed to delayed destruction by Stop
    std::thread thread_;
};
