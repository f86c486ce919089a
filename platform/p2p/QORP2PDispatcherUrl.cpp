/*
 * Splits a dispatcher URL into scheme, authority and path, then the authority into host and port,
 * checking the pieces as they are cut. Host and path stay views into the caller's text until the
 * end, when they are copied into *out. Every refusal goes through Fail, which stores one reason
 * and returns false, so the first problem found is the one reported.
 */
#include "platform/p2p/QORP2PDispatcherUrl.h"

#include <cctype>
#include <string_view>

namespace {

bool IsHostNameChar(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsIPv6Char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }

std::string Quoted(std::string_view text) {
    // Appended, not '"' + string: GCC 12 warns falsely (-Wrestrict) on that form.
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

bool Fail(std::string* error, const std::string& reason) {
    if (error) *error = "dispatcher URL: " + reason;
    return false;
}

}  // namespace

bool QORP2PDispatcherUrl::Parse(const char* url, QORP2PDispatcherUrl* out, std::string* error) {
    if (url == nullptr || *url == '\0') return Fail(error, "none given");
    const std::string_view text(url);

    // Characters that no part of a dispatcher URL may hold; checked first so
    // that the reason names the character, not a part it happened to break.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed a byte of 0x80 or more would be negative and pass
        // for a control character.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return Fail(error, "control character at offset " + std::to_string(i));
        if (c == ' ') return Fail(error, "space at offset " + std::to_string(i));
        if (c == '?') return Fail(error, "a query ('?') is not allowed");
        if (c == '#') return Fail(error, "a fragment ('#') is not allowed");
    }

    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos)
        return Fail(error, Quoted(text) + " has no scheme (expected http:// or https://)");
    // Lower-cased in a copy, so "HTTPS" matches while a refusal still quotes the caller's
    // spelling.
    std::string scheme(text.substr(0, schemeEnd));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return Fail(error, "scheme " + Quoted(text.substr(0, schemeEnd)) +
                               " is not supported (use http or https)");

    const std::string_view rest = text.substr(schemeEnd + 3);
    const std::size_t slash = rest.find('/');
    // With no slash, npos makes this take all of rest. From "h:8080/p2p/" the authority is
    // "h:8080" and the path "/p2p/", whose outer slashes are stripped further down.
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // Looked for in the authority alone, so an '@' in the path is accepted.
    if (authority.find('@') != std::string_view::npos)
        return Fail(error, "user information ('user@host') is not supported");
    if (authority.empty()) return Fail(error, "no host");

    std::string_view host;
    std::string_view afterHost;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Fail(error, "IPv6 address without its ']'");
        // The brackets stay part of the host and count toward kMaxTextBytes. Cutting at the first
        // colon would not work here, as the address holds colons itself: "[::1]:8080" gives host
        // "[::1]" and afterHost ":8080".
        host = authority.substr(0, close + 1);
        const std::string_view inside = host.substr(1, host.size() - 2);
        if (inside.empty() || inside.find(':') == std::string_view::npos)
            return Fail(error, "IPv6 address " + Quoted(host) + " is not valid");
        for (unsigned char c : inside)
            if (!IsIPv6Char(c))
                return Fail(error, "IPv6 address " + Quoted(host) + " is not valid");
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && afterHost.front() != ':')
            return Fail(error, "unexpected " + Quoted(afterHost) + " after the IPv6 address");
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (host.empty()) return Fail(error, "no host");
        for (unsigned char c : host)
            if (!IsHostNameChar(c))
                return Fail(error, "host " + Quoted(host) + " holds the character '" +
                                       std::string(1, char(c)) + "'");
    }
    if (host.size() > kMaxTextBytes)
        return Fail(error, "host is longer than " + std::to_string(kMaxTextBytes) + " bytes");

    int port = scheme == "https" ? 443 : 80;
    // Either branch leaves afterHost empty or starting with ':', so dropping one character leaves
    // the port text. "h:" leaves no digits and is refused, not given the default port.
    if (!afterHost.empty()) {
        const std::string_view digits = afterHost.substr(1);
        long value = 0;
        // Five digits reach at most 99999, which fits a long of any size; the range test below
        // then refuses 0 and anything above 65535.
        bool good = !digits.empty() && digits.size() <= 5;
        // Read only when short enough: more digits would overflow `value`.
        for (unsigned char c : good ? digits : std::string_view()) {
            if (!std::isdigit(c)) {
                good = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (!good || value < 1 || value > 65535)
            return Fail(error, "port " + Quoted(digits) + " is not a number from 1 to 65535");
        port = static_cast<int>(value);
    }

    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Measured after the outer slashes are gone, so they do not count.
    if (path.size() > kMaxTextBytes)
        return Fail(error, "path is longer than " + std::to_string(kMaxTextBytes) + " bytes");

    // The first write to *out comes after the last check, which is what keeps it unchanged on a
    // refusal.
    out->scheme = scheme;
    out->host.assign(host);
    out->port = port;
    out->path.assign(path);
    out->secure = scheme == "https";
    return true;
}
