/*
 * Gives commands default handlers that answer 0, and passes a destruction request on to the main
 * loop.
 */
#include "platform/threads/QORCommand.h"

#include <cstdlib>
#include <cstring>

#include "platform/threads/QORMainLoop.h"

// The name is copied, so the caller's buffer may go; strdup's memory must be returned with free,
// as the destructor does.
QORCommand::QORCommand(QORCommand* parent, const char* name)
    : parent_(parent), name_(name ? ::strdup(name) : nullptr) {}

QORCommand::~QORCommand() { std::free(name_); }

int QORCommand::Cancel() { return 0; }

int QORCommand::ReceiveNotification(QORBaseUnknown*, QORNotification*) { return 0; }

int QORCommand::SendCommandSpecificObject(const char*, void*) { return 0; }

int QORCommand::Activate() { return 0; }

int QORCommand::Desactivate() { return 0; }

void QORCommand::RequestDelayedDestruction() {
    // Once only: a second request would destroy the command twice.
    if (destructionRequested_.exchange(true)) return;
    QORMainLoop::ScheduleDestruction(this);
}
