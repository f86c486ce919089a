// QORPeerToken.h - what the peer can tell of its own token before it sends
// it: the name and the expiry a dispatcher token carries in the clear.
//
// A dispatcher's token is "qor1.KEYID.EXPIRY.NAME.SIGNATURE" (the dispatcher
// makes and verifies it; docs/dispatcher.md, Tokens): EXPIRY in Unix
// seconds, NAME in base64url. Neither is secret, and the signature is the
// dispatcher's business, so the peer reads only those two and never links
// the dispatcher's code. A token of another kind (a proxy's JWT, a future
// version) is left to whoever checks it: Check says nothing about it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QORPeerToken {
  public:
    // The public fields of a dispatcher token.
    struct Fields {
        bool admin = false;       // qor1admin: for the admin API only
        std::string name;         // the peer name (or the operator's, for admin)
        std::int64_t expiry = 0;  // Unix seconds; refused from then on
    };

    // Read gives the fields of a qor1 or qor1admin token; nullopt for any
    // other text, or with *malformed set when the text says qor1 but its
    // fields do not parse.
    static std::optional<Fields> Read(std::string_view token, bool* malformed);

    // Check gives "" when `token` may serve peer `name` at `now` (Unix
    // seconds) as far as its public fields tell, or when it is not a
    // dispatcher token; else the reason, in words that say what to do.
    static std::string Check(std::string_view token, const std::string& name, std::int64_t now);
};
