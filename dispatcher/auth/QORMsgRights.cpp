/*
 * Checks a list of send rights and answers whether it covers the group or a given peer. Parse only
 * splits text and hands the pieces to FromList, so both ways in pass the same checks. The two
 * queries scan the entries in order and keep kGroup apart from peer names.
 */
#include "dispatcher/auth/QORMsgRights.h"

namespace {

// Whether `name` matches `pattern`, where '*' is any run of bytes. Greedy
// with one step back to the last '*': linear in practice, at most
// pattern x name steps, never exponential.
bool Matches(std::string_view pattern, std::string_view name) {
    // `star` is the last '*' seen and `resume` the name position where its run currently ends. For
    // "a*c" against "abcc", the '*' first takes nothing, then "b", then "bc", after which the
    // final 'c' matches.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Lets the last '*' take one more byte and retries the pattern after it.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

std::optional<QORMsgRights> QORMsgRights::FromList(std::vector<std::string> entries,
                                                   std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<QORMsgRights> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (entries.size() > kMaxEntries)
        return fail("more than " + std::to_string(kMaxEntries) + " entries in the rights");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        const std::string which = "rights entry " + std::to_string(i + 1);
        if (e.empty()) return fail(which + " is empty");
        if (e.size() > kMaxEntryBytes)
            return fail(which + " is longer than " + std::to_string(kMaxEntryBytes) + " bytes");
        if (e.find('\0') != std::string::npos) return fail(which + " holds a NUL byte");
    }
    QORMsgRights rights;
    rights.entries_ = std::move(entries);
    return rights;
}

std::optional<QORMsgRights> QORMsgRights::Parse(std::string_view text, std::string* error) {
    std::vector<std::string> entries;
    if (!text.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = text.find(',', start);
            // Without a further comma the count is huge and substr cuts it to the rest of the
            // text. "a," therefore gives "a" and an empty entry, which FromList refuses.
            entries.emplace_back(text.substr(start, comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
            if (entries.size() > kMaxEntries) break;  // FromList says so
        }
    }
    return FromList(std::move(entries), error);
}

bool QORMsgRights::MayGroup() const {
    for (const std::string& e : entries_) {
        if (e == kGroup) return true;
    }
    return false;
}

bool QORMsgRights::MaySendTo(std::string_view name) const {
    for (const std::string& e : entries_) {
        // Skipped so that the group right does not also allow a peer of that name.
        if (e == kGroup) continue;
        if (e.find('*') == std::string::npos ? e == name : Matches(e, name)) return true;
    }
    return false;
}

std::string QORMsgRights::Text() const {
    std::string text;
    for (const std::string& e : entries_) {
        if (!text.empty()) text += ',';
        text += e;
    }
    return text;
}
