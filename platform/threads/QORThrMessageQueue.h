// QORThrMessageQueue.h - a first-in, first-out queue of thread messages.
//
// Any thread may PutMsg; the queue keeps a reference to each message until
// it is taken out. A queue that reacts from the main loop (ReactFromMainLoop)
// is drained by the main loop (QORMainLoop.h): each message is handed to
// MessageHandler on the main thread, in the order it was put, and the
// main loop wakes at once when a message is put on such a queue.
//
// The queue serialises PutMsg against its draining itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/threads/QORThrMessage_var.h"

class QOR_PLATFORM_API QORThrMessageQueue {
  public:
    explicit QORThrMessageQueue(const char* name);
    // Stops reacting and releases every message still queued.
    virtual ~QORThrMessageQueue();

    // 0 when queued, -1 for a null message.
    virtual int PutMsg(QORThrMessage_var message);
    // Take the oldest (or newest) message out; the caller owns the
    // reference that the queue held. Null when the queue is empty.
    virtual QORThrMessage* GetFirstMessage();
    virtual QORThrMessage* GetLastMessage();
    // Takes up to `capacity` messages out, oldest first; answers how many.
    virtual int GetMessages(QORThrMessage** messages, int capacity);
    // Cross-process connections are not offered by the stand-in: -1.
    virtual int Connect(const char* peerName);
    virtual int AcceptExternConnections(int accept);
    // 0: keep every message (the only policy offered).
    virtual int SetPolicy(int policy);
    // Waits up to `timeoutMs` (negative: without end) for a message;
    // 1 when one is queued, 0 on time-out.
    virtual int Wait(int timeoutMs);
    // From now on the main loop drains this queue; 0.
    virtual int ReactFromMainLoop();
    // The main loop no longer drains it; messages stay queued. 0.
    virtual int CeaseReactingFromMainLoop();
    // Called by the main loop with each message taken out, on the main
    // thread; the handler owns the message's reference. The base releases it.
    virtual int MessageHandler(QORThrMessage* message);
    virtual int MultipleMessagesHandler(QORThrMessage** messages, int count);
    virtual void* GetHandler();
    virtual int GetPort();

    int GetCount();
    bool IsReacting() const;

    // The main loop's own way to take the oldest message out (not virtual,
    // so that the loop never calls through a queue's table while another
    // thread may be destroying it). The caller owns the reference.
    QORThrMessage* TakeFirstMessage();
    const char* GetName() const { return name_; }

    QORThrMessageQueue(const QORThrMessageQueue&) = delete;
    QORThrMessageQueue& operator=(const QORThrMessageQueue&) = delete;

  private:
    char* name_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<QORThrMessage*> messages_;  // each holds one reference
    bool reacting_ = false;
};
