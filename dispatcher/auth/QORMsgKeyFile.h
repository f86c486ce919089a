// QORMsgKeyFile.h - the dispatcher's secret files: the key file that signs
// and verifies tokens, and one-secret files such as the metrics token.
//
// Key file: one key per line; blank lines and lines starting with '#' are
// skipped; a key is one word of at least QORMsgToken::kMinKeyBytes visible
// ASCII characters, used as it stands (`qor-msgdispatcher new-key` prints
// one). Several keys make rotation possible: tokens signed with any of them
// are accepted, and new tokens are signed with the last one.
//
// A secret file that its group or others may read or write is refused: the
// keys could be read, or replaced, by another user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatcher/auth/QORMsgToken.h"

class QORMsgKeyFile {
  public:
    // Largest secret file read, and most keys in one.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;
    static constexpr std::size_t kMaxKeys = 64;

    // Read reads and checks the key file at `path`: its keys, in file order,
    // or nothing with *error saying which line and why, or why the file is
    // refused.
    static std::optional<std::vector<QORMsgToken::Key>> Read(const std::string& path,
                                                             std::string* error);

    // ReadSecret reads a file holding one secret word (a token; leading and
    // trailing blanks and line ends do not count), with the same checks on
    // its permissions. `what` names it in the error ("metrics token file").
    static std::optional<std::string> ReadSecret(const std::string& path, const std::string& what,
                                                 std::string* error);

    // Parse checks a key file's text; `path` only names it in the error.
    static std::optional<std::vector<QORMsgToken::Key>> Parse(const std::string& text,
                                                              const std::string& path,
                                                              std::string* error);
};
