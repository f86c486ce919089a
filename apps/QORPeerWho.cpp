/*
 * Asks a dispatcher's admin API which names are polling and gathers them page by page. Ask builds
 * each URL, Get does one blocking GET with libcurl, and ReadPage turns the JSON body into names
 * and the key of the next page, which Ask puts into the next URL. The loop ends at a page without
 * such a key, at the first failure, or after kMostPages pages; only the first of these sets ok,
 * the others leave a sentence in Result::error.
 */
#include "apps/QORPeerWho.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <memory>

namespace json = boost::json;

namespace {

constexpr long kLargestAnswer = 16l << 20;  // a page of 1000 names is far below

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// path_name back to the name's bytes; false for a bad escape.
bool PercentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // An escape needs two more characters. In "%41" i is 0 and 2 < 3 holds, so the byte is 4 *
        // 16 + 1 = 65; "%4" gives 2 < 2 and is refused.
        const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
        const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl calls this for each piece of the body. Returning less than it handed over ends the
// transfer with a write error, so an answer past the bound reaches Ask as a failed request, not as
// a cut body.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * count > std::size_t(kLargestAnswer)) return 0;
    body->append(data, size * count);
    return size * count;
}

Answer Get(const QORPeerWho::Settings& s, const std::string& url) {
    Answer a;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        a.code = CURLE_OUT_OF_MEMORY;
        return a;
    }
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, s.timeoutMs);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: its 3xx status goes back to Ask, which reports it like other
    // unexpected answers, and the token is not sent on to another place.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (!s.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
    if (!s.clientCert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, s.clientCert.c_str());
    if (!s.clientKey.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, s.clientKey.c_str());
    curl_slist* headers = nullptr;
    const std::string auth = "Authorization: Bearer " + s.adminToken;
    if (!s.adminToken.empty()) headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    // libcurl does not copy the header list, so it has to outlive the transfer. Without a token
    // the list is null, and freeing null does nothing.
    curl_slist_free_all(headers);
    return a;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
}

}  // namespace

bool QORPeerWho::ReadPage(const std::string& body, std::vector<Online>& online, std::string& next,
                          std::string& why) {
    boost::system::error_code ec;
    const json::value v = json::parse(body, ec);
    const json::object* page = ec ? nullptr : v.if_object();
    const json::array* list =
        page && page->contains("mailboxes") ? page->at("mailboxes").if_array() : nullptr;
    if (!list) {
        why = "the dispatcher's answer is not a list of mailboxes";
        return false;
    }
    for (const json::value& m : *list) {
        const json::object* box = m.if_object();
        const json::string* path =
            box && box->contains("path_name") ? box->at("path_name").if_string() : nullptr;
        if (!path) {
            why = "a mailbox in the dispatcher's answer has no name";
            return false;
        }
        const auto polling = box->if_contains("polling");
        // A missing or non-boolean flag counts as not polling. The test comes before the decoding,
        // so a badly escaped name fails the page only when its mailbox polls.
        if (!polling || !polling->is_bool() || !polling->as_bool()) continue;
        Online o;
        if (!PercentDecode(*path, o.name)) {
            why = "a mailbox name in the dispatcher's answer is badly escaped";
            return false;
        }
        const auto held = box->if_contains("poll_held");
        o.held = held && held->is_bool() && held->as_bool();
        online.push_back(std::move(o));
    }
    next.clear();
    if (const auto after = page->if_contains("next_after"); after && after->is_string())
        next = std::string(after->as_string());
    return true;
}

QORPeerWho::Result QORPeerWho::Ask(const Settings& s) {
    Result r;
    std::string base = s.dispatcherUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string after;
    for (int page = 0; page < kMostPages; ++page) {
        // ReadPage leaves `after` percent-encoded, so it goes into the URL as it is; encoding it
        // again would turn each % into %25.
        const std::string url =
            base + "/admin/mailboxes?limit=1000" + (after.empty() ? "" : "&after=" + after);
        const Answer a = Get(s, url);
        if (a.code != CURLE_OK) {
            r.error = std::string("the dispatcher did not answer: ") + curl_easy_strerror(a.code);
            return r;
        }
        if (a.status == 401) {
            r.error = s.adminToken.empty()
                          ? kNeedsToken
                          : "the dispatcher refused the admin token: " + FirstLine(a.body);
            return r;
        }
        if (a.status == 403) {
            r.error = (s.adminToken.empty() ? std::string(kNeedsToken) + "; it said: "
                                            : "the dispatcher refused the admin token: ") +
                      FirstLine(a.body);
            return r;
        }
        if (a.status == 404) {
            r.error = "the dispatcher has no admin API (an older version, or a wrong path)";
            return r;
        }
        if (a.status != 200) {
            r.error =
                "the dispatcher answered " + std::to_string(a.status) + ": " + FirstLine(a.body);
            return r;
        }
        if (!ReadPage(a.body, r.online, after, r.error)) return r;
        if (after.empty()) {
            r.ok = true;
            return r;
        }
    }
    // Reached when the last allowed page still named a next one. ok stays false, though `online`
    // holds the names read so far.
    r.error = "more than " + std::to_string(kMostPages) + " pages of mailboxes";
    return r;
}
