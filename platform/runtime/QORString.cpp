/*
 * Wraps a std::string so that null C text counts as empty, with the += forms for C text and
 * integers going through Append.
 */
#include "platform/runtime/QORString.h"

QORString::QORString() = default;
QORString::QORString(const char* text) : text_(text ? text : "") {}
QORString::QORString(const QORString& other) = default;
QORString::QORString(QORString&& other) noexcept = default;
QORString::~QORString() = default;

QORString& QORString::operator=(const QORString& other) = default;
QORString& QORString::operator=(QORString&& other) noexcept = default;

QORString& QORString::operator=(const char* text) {
    // `text` may point into this string's own buffer.
    text_ = std::string(text ? text : "");
    return *this;
}

QORString& QORString::operator+=(const char* text) { return Append(text); }

QORString& QORString::operator+=(const QORString& other) {
    text_ += other.text_;
    return *this;
}

QORString& QORString::operator+=(int value) { return Append(value); }

QORString& QORString::Append(const char* text) {
    // The temporary copy lets `text` point into this string's own buffer, which growing may move;
    // null appends nothing.
    if (text) text_.append(std::string(text));
    return *this;
}

QORString& QORString::Append(int value) {
    text_ += std::to_string(value);
    return *this;
}

const char* QORString::CastToCharPtr() const { return text_.c_str(); }

// Counts bytes, not characters: one two-byte UTF-8 letter gives 2.
int QORString::GetLength() const { return static_cast<int>(text_.size()); }

bool QORString::operator==(const QORString& other) const { return text_ == other.text_; }

// Null equals the empty string here, matching the constructor and assignment.
bool QORString::operator==(const char* text) const { return text_ == (text ? text : ""); }
