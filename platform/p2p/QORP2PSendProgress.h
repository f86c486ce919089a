// QORP2PSendProgress.h - how far a send has got: the core reports each
// chunk the transport took to the observer the host set for that send.
//
// The observer is kept per thread and only while a Scope lives, so that a
// send on another thread, or a later one, never reaches it. It runs on the
// sending thread, between two chunks: what it does delays the next one.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PSendProgress {
  public:
    // Receives the message's bytes sent so far and its whole length.
    using Observer = std::function<void(std::size_t sentBytes, std::size_t totalBytes)>;

    // Scope sets `observer` for the calling thread while it lives and puts
    // back the one before when it ends.
    class QOR_PLATFORM_API Scope {
      public:
        explicit Scope(const Observer* observer);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        const Observer* previous_;
    };

    // Report tells the calling thread's observer, if there is one.
    static void Report(std::size_t sentBytes, std::size_t totalBytes);
};
