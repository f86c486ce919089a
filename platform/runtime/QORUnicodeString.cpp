/*
 * Converts between UTF-8 and the UTF-16 text that each string holds. FromUtf8 walks the input with
 * DecodeUtf8 and writes surrogate pairs for code points above U+FFFF; ToUtf8 joins the pairs again
 * and leaves the byte layout to AppendUtf8. The UTF-16 text is authoritative, and the narrow form
 * is a cache that ConvertToChar fills on demand. Code that changes the text must therefore also
 * clear utf8Valid_, or readers get the old narrow text.
 */
#include "platform/runtime/QORUnicodeString.h"

namespace {

// Decodes one UTF-8 sequence at text[i]; answers its length in bytes and the
// code point, or 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
int DecodeUtf8(const unsigned char* text, size_t size, size_t i, char32_t* cp) {
    const unsigned char b = text[i];
    int length;
    char32_t value;
    char32_t minimum;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, value = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, value = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, value = b & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected here, before the loop reads past it.
    if (i + length > size) return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char c = text[i + k];
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        value = (value << 6) | (c & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return length;
}

std::u16string FromUtf8(const char* text) {
    std::u16string out;
    if (!text) return out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t size = std::char_traits<char>::length(text);
    // Enough for any input, since no sequence yields more code units than it has bytes.
    out.reserve(size);
    for (size_t i = 0; i < size;) {
        char32_t cp;
        const int length = DecodeUtf8(bytes, size, i, &cp);
        if (length == 0) {
            // Not UTF-8: keep the byte as the Latin-1 character of that value.
            out.push_back(static_cast<char16_t>(bytes[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // For U+1F600 the remainder is 0xF600, which gives the pair D83D DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split in FromUtf8; the extra ++i skips the low half, which is already
            // used.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace

QORUnicodeString::QORUnicodeString() = default;

QORUnicodeString::QORUnicodeString(const char* utf8Text) : text_(FromUtf8(utf8Text)) {}

QORUnicodeString::QORUnicodeString(const QORUnicodeString& other) : text_(other.text_) {}

QORUnicodeString::QORUnicodeString(QORUnicodeString&& other) noexcept
    : text_(std::move(other.text_)) {
    // The text has moved away, so a narrow form cached in the source no longer matches it.
    other.utf8Valid_ = false;
}

QORUnicodeString::~QORUnicodeString() = default;

QORUnicodeString& QORUnicodeString::operator=(const QORUnicodeString& other) {
    if (this != &other) {
        text_ = other.text_;
        utf8Valid_ = false;
    }
    return *this;
}

QORUnicodeString& QORUnicodeString::operator=(QORUnicodeString&& other) noexcept {
    if (this != &other) {
        text_ = std::move(other.text_);
        utf8Valid_ = false;
        // A moved-from string has unspecified content; clearing it leaves the source reliably
        // empty.
        other.text_.clear();
        other.utf8Valid_ = false;
    }
    return *this;
}

QORUnicodeString& QORUnicodeString::operator=(const char* utf8Text) {
    // Decoded before anything changes: `utf8Text` may be our own narrow form.
    std::u16string decoded = FromUtf8(utf8Text);
    text_ = std::move(decoded);
    utf8Valid_ = false;
    return *this;
}

int QORUnicodeString::GetLengthInChar() const { return static_cast<int>(text_.size()); }

// The pointer leads into utf8_, so repeated calls without a change return the same buffer. Empty
// text gives "", not null.
const char* QORUnicodeString::ConvertToChar() const {
    if (!utf8Valid_) {
        utf8_ = ToUtf8(text_);
        utf8Valid_ = true;
    }
    return utf8_.c_str();
}

// Compares code units exactly, without Unicode normalisation; the cache plays no part.
bool QORUnicodeString::operator==(const QORUnicodeString& other) const {
    return text_ == other.text_;
}
