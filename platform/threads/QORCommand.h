// QORCommand.h - the base of commands, the objects that receive notifications
// on the main thread.
//
// A command is never deleted directly: its owner calls
// RequestDelayedDestruction, and the main loop destroys it later, on the main
// thread, through its virtual destructor, after the deliveries in progress.
#pragma once

#include <atomic>

#include "platform/runtime/QORBaseUnknown.h"

class QORNotification;

class QOR_PLATFORM_API QORCommand : public QORBaseUnknown {
  public:
    // parent: the command this one belongs to (may be null; not used by
    // the stand-in); name: for traces (may be null).
    QORCommand(QORCommand* parent, const char* name);
    ~QORCommand() override;

    // Slots right after those of QORBaseUnknown, in this order.
    virtual int Cancel();
    // A notification for this command, on the main thread. `from` is the
    // object that sends it (for queue deliveries, null). Answers 1 when the
    // notification was taken care of, 0 when not. For a delivery from a
    // main-thread queue, 1 also means that the receiver took over the
    // message's reference that came with it; after 0 the queue releases it.
    // The base answers 0.
    virtual int ReceiveNotification(QORBaseUnknown* from, QORNotification* notification);
    virtual int SendCommandSpecificObject(const char* objectKind, void* object);
    virtual int Activate();
    virtual int Desactivate();

    // Hands the command to the main loop, which destroys it when it next
    // runs its delayed destructions. Safe to call from any thread, once.
    void RequestDelayedDestruction();
    bool IsDestructionRequested() const { return destructionRequested_.load(); }

    const char* GetCommandName() const { return name_; }

    // The main loop's list of commands awaiting destruction runs through the
    // commands themselves, so that asking for a destruction (often from a
    // destructor) never needs memory. For QORMainLoop only.
    QORCommand* NextDoomed() const { return nextDoomed_; }
    void SetNextDoomed(QORCommand* next) { nextDoomed_ = next; }

  private:
    QORCommand* parent_;
    char* name_;
    std::atomic<bool> destructionRequested_{false};
    QORCommand* nextDoomed_ = nullptr;  // guarded by the main loop's lock
};
