// The narrow and the Unicode string.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/runtime/QORString.h"
#include "platform/runtime/QORUnicodeString.h"

namespace {

TEST(PlatformUnicodeString, RoundTripsUtf8AndCountsUtf16Units) {
    // Literals are split before a letter such as "e" because a hex escape takes in every hex digit
    // that follows it.
    struct Case {
        const char* text;
        int units;
    } cases[] = {
        {"", 0},
        {"peer-1", 6},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         5},                                          // "Grüße"
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3},  // three CJK characters
        {"bob \xF0\x9F\x98\x80", 6},                  // an emoji: a surrogate pair
        {"a/b c\xE2\x82\xAC", 6},                     // euro sign, three bytes
    };
    for (const Case& c : cases) {
        QORUnicodeString s(c.text);
        // Units are neither bytes nor characters: "bob " and the emoji are 8 bytes and 5
        // characters, but 4 + 2 = 6 units.
        EXPECT_EQ(s.GetLengthInChar(), c.units) << c.text;
        EXPECT_STREQ(s.ConvertToChar(), c.text);
        QORUnicodeString copy(s);
        EXPECT_TRUE(copy == s);
        EXPECT_STREQ(copy.ConvertToChar(), c.text);
    }
}

TEST(PlatformUnicodeString, BytesThatAreNotUtf8AreKeptAsLatin1) {
    // Each byte of these texts becomes one unit of the same value, and a unit from 0x80 to 0xFF
    // takes two bytes in UTF-8. So 0xFF becomes C3 BF, and the three bytes of the encoded
    // surrogate become three units and six bytes.
    struct Case {
        const char* bytes;
        int units;
        const char* utf8;
    } cases[] = {
        {"\xFF"
         "a",
         2,
         "\xC3\xBF"
         "a"},                                            // a stray byte
        {"\xC0\xAF", 2, "\xC3\x80\xC2\xAF"},              // an overlong '/'
        {"\xED\xA0\x80", 3, "\xC3\xAD\xC2\xA0\xC2\x80"},  // an encoded surrogate
        {"\xE2\x82", 2, "\xC3\xA2\xC2\x82"},              // cut short
    };
    for (const Case& c : cases) {
        QORUnicodeString s(c.bytes);
        EXPECT_EQ(s.GetLengthInChar(), c.units);
        EXPECT_STREQ(s.ConvertToChar(), c.utf8);
    }
}

TEST(PlatformUnicodeString, AssignmentReplacesTheNarrowForm) {
    QORUnicodeString s("first");
    // Asks for the narrow form before the assignment, so that a stale one would show up
    // afterwards.
    EXPECT_STREQ(s.ConvertToChar(), "first");
    s = "zweite \xC3\xA4";
    EXPECT_STREQ(s.ConvertToChar(), "zweite \xC3\xA4");
    // The source belongs to the string being assigned, so it must be read before the old buffer is
    // given up.
    s = s.ConvertToChar();  // from its own narrow form
    EXPECT_STREQ(s.ConvertToChar(), "zweite \xC3\xA4");
    QORUnicodeString t;
    t = s;
    // Seven units for "zweite " and one for the two-byte letter.
    EXPECT_EQ(t.GetLengthInChar(), 8);
    s = nullptr;
    EXPECT_EQ(s.GetLengthInChar(), 0);
    EXPECT_STREQ(s.ConvertToChar(), "");
}

TEST(PlatformString, AppendsTextAndDecimalIntegers) {
    QORString url("http://");
    url += "127.0.0.1";
    url += ":";
    url += 8080;
    // Append returns the string itself, so calls can be chained. INT_MIN is the edge case: its
    // positive counterpart does not fit an int.
    url.Append("/").Append(-5).Append(INT_MIN);
    EXPECT_STREQ(url.CastToCharPtr(), "http://127.0.0.1:8080/-5-2147483648");
    QORString copy = url;
    copy += QORString("/x");
    // Appending to the copy must leave the original as it was.
    EXPECT_TRUE(url == "http://127.0.0.1:8080/-5-2147483648");
    EXPECT_STREQ(copy.CastToCharPtr(), "http://127.0.0.1:8080/-5-2147483648/x");
    copy = copy.CastToCharPtr() + 7;  // from its own buffer
    EXPECT_STREQ(copy.CastToCharPtr(), "127.0.0.1:8080/-5-2147483648/x");
    QORString empty(nullptr);
    EXPECT_TRUE(empty.IsEmpty());
    // The cast gives the null a type and so picks the text overload; appending it adds nothing.
    empty += static_cast<const char*>(nullptr);
    EXPECT_STREQ(empty.CastToCharPtr(), "");
}

}  // namespace
