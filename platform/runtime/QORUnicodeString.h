// QORUnicodeString.h - the platform's Unicode string.
//
// Holds text as UTF-16 code units, as the platform does everywhere. Made from
// narrow text, which is read as UTF-8 (a byte sequence that is not UTF-8 is
// taken byte by byte as Latin-1, so nothing is lost). The narrow form is
// UTF-8. Value semantics; not shared between threads without the caller's
// own synchronisation.
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORUnicodeString {
  public:
    QORUnicodeString();
    QORUnicodeString(const char* utf8Text);  // null is the empty string
    QORUnicodeString(const QORUnicodeString& other);
    QORUnicodeString(QORUnicodeString&& other) noexcept;
    ~QORUnicodeString();

    QORUnicodeString& operator=(const QORUnicodeString& other);
    QORUnicodeString& operator=(QORUnicodeString&& other) noexcept;
    QORUnicodeString& operator=(const char* utf8Text);

    // The number of characters (UTF-16 code units, as on the platform).
    int GetLengthInChar() const;

    // The text as UTF-8, NUL-terminated; valid until this string changes or
    // dies.
    const char* ConvertToChar() const;
    operator const char*() const { return ConvertToChar(); }

    bool operator==(const QORUnicodeString& other) const;

  private:
    std::u16string text_;
    mutable std::string utf8_;  // the narrow form, made on demand
    mutable bool utf8Valid_ = false;
};
