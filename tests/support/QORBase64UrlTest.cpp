// base64url as tokens carry it: the known texts, every byte through and
// back, and each way a text can be other than the one the bytes give.
#include <gtest/gtest.h>

#include <string>

#include "support/QORBase64Url.h"

namespace {

// Each pair is checked both ways, so a matching mistake in Encode and Decode still shows. The
// bytes fb ff are the bits 111110 111111 1111, filled up with two zeros to 62, 63 and 60, which
// gives "-_8".
TEST(QORBase64Url, EncodesWithTheUrlAlphabetAndNoPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},  // '+' and '/' in the standard alphabet
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(QORBase64Url::Encode(bytes), text);
        EXPECT_EQ(QORBase64Url::Decode(text), bytes) << text;
    }
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    // The lengths 0, 37, 74 up to 222 leave 0, 1 and 2 in turn when divided by 3, so full and
    // short last groups both occur.
    for (std::size_t length = 0; length <= every.size(); length += 37) {
        const std::string bytes = every.substr(every.size() - length);
        EXPECT_EQ(QORBase64Url::Decode(QORBase64Url::Encode(bytes)), bytes) << length;
    }
}

// In "Zh" the letters are 25 and 33, bits 011001 100001: the first eight give "f", whose text is
// "Zg", and the four left over are not zero.
TEST(QORBase64Url, DecodesOnlyTheOneTextTheBytesGive) {
    const struct {
        const char* why;
        std::string text;
    } refused[] = {
        {"padded", "Zg=="},
        {"padded once", "Zm8="},
        {"padding alone", "===="},
        {"one character over", "Zm9vY"},
        {"one character", "Z"},
        {"unused bits set in the last character", "Zh"},
        {"unused bits set, two bytes", "Zm9"},
        {"the standard alphabet's +", "Zm+v"},
        {"the standard alphabet's /", "Zm/v"},
        {"a space", "Zm9 v"},
        {"a line end", "Zm9v\n"},
        {"a NUL", std::string("Zm\0v", 4)},
        {"a dot", "Zm.v"},
        {"a byte above ASCII", "Zm\xc3\xa9v"},
    };
    for (const auto& c : refused) {
        // A refusal is nullopt and not an empty string, which is the right answer for the text "".
        EXPECT_EQ(QORBase64Url::Decode(c.text), std::nullopt) << c.why;
    }
}

}  // namespace
