// QORMsgStatusPage.h - the status page served on GET P/status.
//
// One self-contained HTML file (dispatcher/status/status.html, built into
// the program): its small script asks the admin API for the figures every
// second and draws them; it fetches nothing from anywhere else. The page
// holds no figure itself, so it is served to anyone; with authorization on,
// the script sends the admin token that the operator gave in the URL's
// fragment (#token=..., which no browser sends to a server) or typed in.
//
// Threading: any; the page and its policy are made once.
#pragma once

#include <string>
#include <string_view>

class QORMsgStatusPage {
  public:
    // Html is the page.
    static std::string_view Html();
    // ContentSecurityPolicy is the policy sent with it: the page's own
    // script and style only (by their SHA-256), requests to its own origin
    // only, no framing.
    static const std::string& ContentSecurityPolicy();
};
