// QORPeerAdvice.h - what a person can do about a failure the peer program
// reports: one short sentence beside the reason, for the failures whose
// cause is usually in the peer's own flags or environment.
//
//   HTTP 401, 403                 give a token (--token-file), a new one (it
//                                 expired, its key was removed), or this
//                                 peer's own
//   an untrusted certificate      give the dispatcher's CA (--ca-file)
//   http:// to a port that speaks TLS (the connection closes unanswered)
//                                 try https://
//   https:// to a port that speaks plain HTTP (TLS "wrong version number")
//                                 try http://
//   a connection failure while a proxy variable applies to the URL
//                                 names the proxy and its variable
//
// The reason itself comes from the HTTP client (QORHttpFailureText) and is
// printed unchanged; Advise only reads its first words. Pure: the
// environment comes in through `getEnv`; any thread.
#pragma once

#include <functional>
#include <string>

class QORPeerAdvice {
  public:
    struct Context {
        std::string dispatcherUrl;  // http[s]://host[:port][/path]
        bool hasToken = false;      // a token goes with every request
        bool hasCaFile = false;     // --ca-file or QOR_HTTP_CA_FILE
        // Looks an environment variable up; null when unset.
        std::function<const char*(const char*)> getEnv;
    };

    // Advise gives the sentence for `reason`, or "" when there is none.
    static std::string Advise(const std::string& reason, const Context& context);

    // Proxy gives "PROXY (from VARIABLE)" when libcurl's proxy variables
    // send requests for `url` through a proxy, else "". no_proxy is read
    // as libcurl reads host names in it: "*", or a host or domain suffix.
    static std::string Proxy(const std::string& url,
                             const std::function<const char*(const char*)>& getEnv);
};
