/*
 * Hands out the built-in page as a view and derives its policy from the same bytes, so the hashes
 * follow any change to the page. The first policy request cuts out the script and style text,
 * hashes both and keeps the finished string.
 */
#include "dispatcher/status/QORMsgStatusPage.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>

extern const unsigned char kQORMsgStatusHtml[];
extern const std::size_t kQORMsgStatusHtmlSize;

namespace {

// The text between `open` and the following `close`; empty when missing.
std::string_view Between(std::string_view text, std::string_view open, std::string_view close) {
    // Tags must match exactly, without attributes, and only the first pair counts. Whitespace
    // inside is kept, since browsers hash the element's exact text.
    const auto start = text.find(open);
    if (start == std::string_view::npos) return {};
    const auto from = start + open.size();
    const auto end = text.find(close, from);
    return end == std::string_view::npos ? std::string_view() : text.substr(from, end - from);
}

// The CSP source of an inline element: 'sha256-BASE64'.
std::string HashSource(std::string_view content) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
    // characters, plus the terminating NUL that EVP_EncodeBlock writes but leaves out of n.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), std::size_t(n)) + "'";
}

}  // namespace

std::string_view QORMsgStatusPage::Html() {
    return {reinterpret_cast<const char*>(kQORMsgStatusHtml), kQORMsgStatusHtmlSize};
}

const std::string& QORMsgStatusPage::ContentSecurityPolicy() {
    // A static local is initialised once even when threads race here, and the returned reference
    // stays valid afterwards.
    static const std::string policy = [] {
        const std::string_view page = Html();
        return "default-src 'none'; script-src " +
               HashSource(Between(page, "<script>", "</script>")) + "; style-src " +
               HashSource(Between(page, "<style>", "</style>")) +
               "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'";
    }();
    return policy;
}
