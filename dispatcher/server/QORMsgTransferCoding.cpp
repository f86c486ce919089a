/*
 * Flattens all Transfer-Encoding values into one list of codings, held as views into the caller's
 * strings, then tests it for emptiness, for the place of chunked and for other names. The first
 * failed test decides the answer, and passing all of them leaves status 0.
 */
#include "dispatcher/server/QORMsgTransferCoding.h"

#include <boost/beast/core/string.hpp>

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

QORMsgTransferCoding QORMsgTransferCoding::Check(const std::vector<std::string_view>& fieldValues) {
    // No field at all is fine, but a field holding only blanks or commas yields no codings and
    // gets 400 below.
    if (fieldValues.empty()) return {};
    // The codings of every field, in order, as one list.
    std::vector<std::string_view> codings;
    for (std::string_view value : fieldValues) {
        while (true) {
            const auto comma = value.find(',');
            // A coding's parameters (";q=...") belong to its name's element.
            std::string_view element = Trim(value.substr(0, comma));
            // Empty elements are skipped: "gzip,, chunked ;x=1" gives gzip and chunked, the outer
            // Trim removing the blank before the semicolon.
            if (!element.empty()) codings.push_back(Trim(element.substr(0, element.find(';'))));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    QORMsgTransferCoding verdict;
    if (codings.empty()) {
        verdict.status = 400;
        verdict.reason = "empty Transfer-Encoding";
        return verdict;
    }
    std::size_t chunked = 0;
    for (std::string_view c : codings) {
        if (boost::beast::iequals(c, "chunked")) chunked++;
    }
    // back() relies on the empty list having returned above. "chunked, gzip" ends here with 400,
    // while "gzip, chunked" passes and gets 501 below.
    if (chunked > 1 || (chunked == 1 && !boost::beast::iequals(codings.back(), "chunked"))) {
        verdict.status = 400;
        verdict.reason = "Transfer-Encoding: chunked must be the last coding, once";
        return verdict;
    }
    for (std::string_view c : codings) {
        if (!boost::beast::iequals(c, "chunked")) {
            verdict.status = 501;
            verdict.reason = "transfer coding '" + std::string(c) + "' not supported; use chunked";
            return verdict;
        }
    }
    return verdict;
}
