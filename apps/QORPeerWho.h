// QORPeerWho.h - the peer program's `who`: the names polling the
// dispatcher now, asked of its admin API.
//
// "Polling now" is the admin API's word: a group member whose poll is held,
// or whose last poll began or ended within the hold. The admin API answers
// only an admin token when the dispatcher checks tokens; without one (or
// with a refused one) Ask says in one sentence what is needed.
//
// Blocking (one GET per page of 1000 names, each bounded by `timeoutMs`);
// any thread. Uses libcurl directly: the platform's client only POSTs.
#pragma once

#include <string>
#include <vector>

class QORPeerWho {
  public:
    // The pages followed at most: 100 000 names, past any dispatcher's cap.
    static constexpr int kMostPages = 100;
    static constexpr const char* kNeedsToken =
        "the dispatcher's admin API needs an admin token: start the peer with "
        "--admin-token-file PATH (qor-msgdispatcher token --admin makes one)";

    struct Settings {
        std::string dispatcherUrl;                  // http[s]://host[:port][/path], as the peer's
        std::string adminToken;                     // "" for none
        std::string caFile, clientCert, clientKey;  // as the peer's HTTP client has them
        long timeoutMs = 10000;
    };

    struct Online {
        std::string name;   // its exact bytes
        bool held = false;  // a poll waits at the dispatcher now (else it is between two)
    };

    struct Result {
        bool ok = false;
        std::vector<Online> online;  // in byte order of the names
        std::string error;           // why not, in one sentence
    };

    static Result Ask(const Settings& settings);

    // ReadPage takes one answer of GET P/admin/mailboxes: appends the names
    // polling now to `online`, sets `next` (the percent-encoded name to
    // page after; "" on the last page). False, with a reason, when the text
    // is not such an answer.
    static bool ReadPage(const std::string& body, std::vector<Online>& online, std::string& next,
                         std::string& why);
};
