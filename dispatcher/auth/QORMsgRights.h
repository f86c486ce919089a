// QORMsgRights.h - what a token's holder may send to.
//
// A list of entries, each one of:
//   group     the group receiver (P/msgreceiver/group)
//   NAME      the peer of exactly that name
//   PATTERN   a name with '*' in it: each '*' stands for any run of bytes,
//             '/' included ("ops/*" covers "ops/alice" and "ops/a/b")
// "group" is only ever the group receiver, and a pattern never covers it:
// a right to send to every peer ("*") is not a right to send to the group.
// A peer actually named "group" is reached through a pattern ("grou*").
//
// The text form, as `qor-msgdispatcher token NAME --may-send` takes it and
// a qor1r token carries it: the entries separated by ','. An empty list is
// valid and allows no send at all (a token that may only receive).
//
// Immutable after Parse: thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QORMsgRights {
  public:
    // Most entries in one list, and the longest entry.
    static constexpr std::size_t kMaxEntries = 64;
    static constexpr std::size_t kMaxEntryBytes = 256;
    static constexpr std::string_view kGroup = "group";

    QORMsgRights() = default;

    // Parse reads the comma-separated text form; nothing, with *error
    // saying which entry and why, for an empty entry, a NUL byte, or a list
    // past the limits above.
    static std::optional<QORMsgRights> Parse(std::string_view text, std::string* error);
    // FromList takes the entries of a JSON Web Token's claim, with the same
    // checks (an entry may hold ',' there).
    static std::optional<QORMsgRights> FromList(std::vector<std::string> entries,
                                                std::string* error);

    // MayGroup says whether the list allows group sends; MaySendTo whether
    // it allows sends to the peer `name`.
    bool MayGroup() const;
    bool MaySendTo(std::string_view name) const;

    // Text gives the comma-separated form (what Parse reads back).
    std::string Text() const;
    const std::vector<std::string>& Entries() const { return entries_; }

  private:
    std::vector<std::string> entries_;
};
