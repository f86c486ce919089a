// QORPeerToken.h - what the peer can tell of its own token before it sends
// it: the name and the expiry a dispatcher token carries in the clear.
//
// A dispatcher's token is "qor1.KEYID.EXPIRY.NAME.SIGNATURE", or, with
// rights to send, "qor1r.KEYID.EXPIRY.NAME.RIGHTS.SIGNATURE" (the dispatcher
// makes and verifies it; docs/dispatcher.md, Tokens): EXPIRY in Unix
// seconds, NAME in base64url. Neither is secret, and the signature and the
// rights are the dispatcher's business, so the peer reads only those two and
// never links the dispatcher's code. A token of another kind (a JSON Web
// Token, a future version) is left to whoever checks it: Check says nothing
// about it. A JSON Web Token's name is in a claim the dispatcher chooses
// (--auth-jwt-name-claim), and its expiry is checked with the dispatcher's
// leeway, so the peer could only guess at either.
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

    // Read gives the fields of a qor1, qor1r or qor1admin token; nullopt for any
    // other text, or with *malformed set when the text says qor1 but its
    // fields do not parse.
    static std::optional<Fields> Read(std::string_view token, bool* malformed);

    // Check gives "" when `token` may serve peer `name` at `now` (Unix
    // seconds) as far as its public fields tell, or when it is not a
    // dispatcher token; else the reason, in words that say what to do.
    static std::string Check(std::string_view token, const std::string& name, std::int64_t now);
};
