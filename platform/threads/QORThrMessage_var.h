// QORThrMessage_var.h - a handle that holds one reference to a message.
#pragma once

#include "platform/threads/QORThrMessage.h"

class QORThrMessage_var {
  public:
    QORThrMessage_var() = default;
    // Takes a reference of its own; the caller keeps its reference.
    QORThrMessage_var(QORThrMessage* message) : message_(message) {
        if (message_) message_->AddRef();
    }
    QORThrMessage_var(const QORThrMessage_var& other) : QORThrMessage_var(other.message_) {}
    QORThrMessage_var(QORThrMessage_var&& other) noexcept : message_(other.message_) {
        other.message_ = nullptr;
    }
    ~QORThrMessage_var() {
        if (message_) message_->Release();
    }
    QORThrMessage_var& operator=(QORThrMessage_var other) noexcept {
        QORThrMessage* old = message_;
        message_ = other.message_;
        other.message_ = old;
        return *this;
    }

    QORThrMessage* Get() const { return message_; }
    operator QORThrMessage*() const { return message_; }
    QORThrMessage* operator->() const { return message_; }

  private:
    QORThrMessage* message_ = nullptr;
};
