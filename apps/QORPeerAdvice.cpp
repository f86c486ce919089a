/*
 * Matches the wording of a failure reason against known openings and phrases, together with the
 * URL, token, CA and proxy settings of the context, to choose one sentence of advice. Advise works
 * down its cases in order and the first match wins, so moving a case can change the answer. It
 * asks Proxy whether the environment routes the URL through a proxy, and both split the URL with
 * SchemeAndHost. Nothing is kept between calls. The reason is compared case-sensitively, so a
 * change to its wording elsewhere can silence the advice here.
 */
#include "apps/QORPeerAdvice.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr clamps the count to the text's length, so a text shorter than the prefix simply
    // compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for the negative values
    // that bytes above 0x7F have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The URL's scheme ("http", "https") and host (without brackets or port).
void SchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
    const std::size_t colon = url.find("://");
    // Without "://" both outputs stay as the caller set them; Proxy then sees an empty scheme and
    // names no proxy.
    if (colon == std::string::npos) return;
    *scheme = Lower(url.substr(0, colon));
    std::string rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // A bracketed IPv6 address has colons of its own, so it ends at ']' and not at the first
    // colon: "[::1]:8080" gives "::1".
    if (!rest.empty() && rest[0] == '[') {
        *host = rest.substr(1, rest.find(']') - 1);
    } else {
        *host = rest.substr(0, rest.find(':'));
    }
    *host = Lower(*host);
}

// True when an entry of `list` (no_proxy's form) names `host`.
bool Listed(const std::string& list, const std::string& host) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        entry = Lower(entry);
        // Without its leading dot, ".example.com" names example.com itself as well as the hosts
        // below it.
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        if (entry == "*") return true;
        // A suffix counts only after a dot: "example.com" covers "a.example.com" but not
        // "badexample.com".
        if (!entry.empty() &&
            (host == entry || (host.size() > entry.size() &&
                               host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                               host[host.size() - entry.size() - 1] == '.')))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string QORPeerAdvice::Proxy(const std::string& url,
                                 const std::function<const char*(const char*)>& getEnv) {
    std::string scheme, host;
    SchemeAndHost(url, &scheme, &host);
    if (scheme.empty()) return {};
    auto get = [&](const char* name) -> std::string {
        const char* v = getEnv ? getEnv(name) : nullptr;
        return v ? v : "";
    };
    // The first list that is not empty decides alone: NO_PROXY is not looked at when no_proxy has
    // content.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const std::string list = get(name); !list.empty()) {
            if (Listed(list, host)) return {};
            break;
        }
    }
    // libcurl reads http_proxy in lower case only (HTTP_PROXY may come
    // from a CGI request's Proxy field), the others in either case.
    std::vector<const char*> names;
    if (scheme == "https")
        names = {"https_proxy", "HTTPS_PROXY"};
    else
        names = {"http_proxy"};
    // The general variables go last, so that a variable for the URL's own scheme wins over them.
    names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
    for (const char* name : names) {
        if (const std::string proxy = get(name); !proxy.empty())
            return proxy + " (from " + name + ")";
    }
    return {};
}

std::string QORPeerAdvice::Advise(const std::string& reason, const Context& context) {
    std::string scheme, host;
    SchemeAndHost(context.dispatcherUrl, &scheme, &host);
    const bool refused = StartsWith(reason, "HTTP 401") || StartsWith(reason, "HTTP 403");
    if (refused && !context.hasToken && StartsWith(reason, "HTTP 401"))
        return "the dispatcher checks tokens: give this peer's token with --token-file "
               "PATH (qor-msgdispatcher token NAME makes one)";
    // Tested before the plain "token" case below, which would otherwise also catch a reason
    // holding both phrases.
    if (refused && context.hasToken && Contains(reason, "another name"))
        return "the token is another peer's: give this peer's own with --token-file";
    if (refused && context.hasToken && Contains(reason, "token"))
        return "the dispatcher no longer takes this token: make a new one "
               "(qor-msgdispatcher token NAME) and give it with --token-file";
    const std::string proxy = Proxy(context.dispatcherUrl, context.getEnv);
    const bool network = StartsWith(reason, "cannot connect") ||
                         StartsWith(reason, "cannot resolve") || StartsWith(reason, "timed out") ||
                         StartsWith(reason, "the connection broke");
    // Standing before the TLS and empty-reply cases, this blames the proxy first for a broken
    // connection, so the last case below is reached only when no proxy applies.
    if (!proxy.empty() && (network || Contains(reason, "proxy") || Contains(reason, "Proxy")))
        return "requests go through the proxy " + proxy +
               "; is it up? To reach the dispatcher directly, add its host to no_proxy";
    if (StartsWith(reason, "TLS failed")) {
        if (Contains(reason, "wrong version number") && scheme == "https")
            return "the port seems to speak plain HTTP: try http:// instead of https://";
        if (Contains(reason, "certificate"))
            return context.hasCaFile
                       ? "the dispatcher's certificate is not signed by the CA of --ca-file "
                         "(or is not for this host name)"
                       : "the dispatcher's certificate is not trusted here: give the CA that "
                         "signed it with --ca-file PEM";
    }
    if (scheme == "http" && StartsWith(reason, "the connection broke") &&
        Contains(reason, "Empty reply"))
        return "the port closed the connection unanswered, as a TLS port does: if the "
               "dispatcher speaks HTTPS, try https://";
    return {};
}
