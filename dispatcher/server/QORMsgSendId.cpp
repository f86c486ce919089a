/*
 * Folds each digit to lower case in a copy before checking it, and moves the copy out only on
 * success.
 */
#include "dispatcher/server/QORMsgSendId.h"

bool QORMsgSendId::Parse(std::string_view text, std::string& out) {
    if (text.size() != kDigits) return false;
    std::string id(text);
    for (char& c : id) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    out = std::move(id);
    return true;
}
