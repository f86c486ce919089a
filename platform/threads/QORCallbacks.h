// QORCallbacks.h - subscriptions of member callbacks to notifications.
//
// A subscriber asks a publisher for every notification of one class, named
// by the class-name text that the notification's IsA returns. AddCallback
// answers a cookie, never 0, that RemoveCallback takes back.
//
// DispatchCallbacks calls, before it returns and on the calling thread, every
// callback subscribed on the publisher for the notification's class (IsA),
// in the order they were subscribed. A callback may add or remove
// subscriptions (its own included) while a dispatch runs: a removed one that
// has not been called yet is not called, one added during the dispatch is
// called from the next dispatch on.
//
// Subscriptions are kept by the runtime, keyed by publisher; neither the
// publisher nor the subscriber is referenced (the subscriber removes its
// subscriptions before it dies). Safe to call from several threads, though
// the library calls all of them from the main thread: RemoveCallback waits
// until a call of that callback running on another thread has returned, so
// that a subscriber may die once it has unsubscribed.
#pragma once

#include "platform/runtime/QORBaseUnknown.h"

class QORNotification;

// The member callback form: (notification class name, the data pointer given
// to AddCallback, the notification, the publisher, 0).
typedef void (QORBaseUnknown::*QORCallbackMethod)(const char* notificationClass, void* data,
                                                  QORNotification* notification, void* publisher,
                                                  int reserved);

// Returns the subscription's cookie (never 0), or 0 when an argument is null
// or memory ran out.
QOR_PLATFORM_API int AddCallback(QORBaseUnknown* subscriber, QORBaseUnknown* publisher,
                                 const char* notificationClass, QORCallbackMethod method,
                                 void* data);

// Ends the subscription with that cookie on that publisher, if the
// subscriber owns it. Unknown cookies are ignored.
QOR_PLATFORM_API void RemoveCallback(QORBaseUnknown* subscriber, QORBaseUnknown* publisher,
                                     int cookie);

// Calls the subscribed callbacks of the notification's class on the publisher.
QOR_PLATFORM_API void DispatchCallbacks(QORBaseUnknown* publisher, QORNotification* notification);

// Ends every subscription on the publisher. A publisher calls it before it
// goes, so that a later publisher made at the same address never calls
// subscribers that outlived the old one's subscriptions.
QOR_PLATFORM_API void QORRemoveAllCallbacks(QORBaseUnknown* publisher);

// How many subscriptions a publisher has, for tests.
QOR_PLATFORM_API int QORCountCallbacks(QORBaseUnknown* publisher);
