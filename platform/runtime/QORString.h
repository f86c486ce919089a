// QORString.h - the platform's narrow text string.
//
// Holds bytes (usually UTF-8) with a terminating NUL always present, so that
// CastToCharPtr can be handed to C interfaces. Value semantics; not shared
// between threads without the caller's own synchronisation.
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORString {
  public:
    QORString();
    QORString(const char* text);  // null is the empty string
    QORString(const QORString& other);
    QORString(QORString&& other) noexcept;
    ~QORString();

    QORString& operator=(const QORString& other);
    QORString& operator=(QORString&& other) noexcept;
    QORString& operator=(const char* text);

    // Appending text, another string, or an integer in decimal.
    QORString& operator+=(const char* text);
    QORString& operator+=(const QORString& other);
    QORString& operator+=(int value);
    QORString& Append(const char* text);
    QORString& Append(int value);

    // The text, NUL-terminated, valid until the string changes or dies.
    const char* CastToCharPtr() const;
    operator const char*() const { return CastToCharPtr(); }

    int GetLength() const;
    bool IsEmpty() const { return GetLength() == 0; }

    bool operator==(const QORString& other) const;
    bool operator==(const char* text) const;

  private:
    std::string text_;
};
