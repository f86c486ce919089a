// QORMsgJwksFetcher.h - fetches a JSON Web Key Set from a URL (an identity
// provider's jwks_uri), once at the start and then again and again.
//
// HTTP or HTTPS through Beast; HTTPS verifies the server's certificate
// (against Options::caFile, or the system's CAs) and its host name, and
// nothing turns that off. Each fetch is bounded: kFetchTimeout for the
// whole exchange, QORMsgJwks::kMaxBytes for the answer; redirects are not
// followed (a jwks_uri is a fixed address). A failed refresh changes
// nothing: the last good set stays in force, and the failure is logged.
//
// Lifecycle: FetchNow (any thread, blocks up to kFetchTimeout) for the set
// the dispatcher starts with; Start runs the refresh on an executor; Stop,
// from any thread, ends it (a fetch under way is cancelled) and returns
// at once; the refresh's handlers are not called after the executor's
// thread has run the stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatcher/auth/QORMsgJwks.h"

class QORMsgJwksFetcher {
  public:
    static constexpr std::chrono::seconds kFetchTimeout{10};

    struct Options {
        std::string url;
        std::string caFile;  // empty: the system's CAs
        std::chrono::milliseconds refresh{300000};
    };

    // CheckUrl says whether `url` is one this class fetches
    // (http[s]://HOST[:PORT][/PATH[?QUERY]], no user info or fragment);
    // false with the reason.
    static bool CheckUrl(const std::string& url, std::string* error);

    explicit QORMsgJwksFetcher(Options options);
    ~QORMsgJwksFetcher();

    // FetchNow fetches and parses the set once, on a private I/O context.
    std::optional<QORMsgJwks> FetchNow(std::string* error) const;

    // Start fetches again every Options::refresh on `executor`: `fresh`
    // receives each set fetched and parsed, `failed` why one was not.
    using Fresh = std::function<void(std::shared_ptr<const QORMsgJwks>)>;
    using Failed = std::function<void(const std::string&)>;
    void Start(boost::asio::any_io_executor executor, Fresh fresh, Failed failed);
    void Stop();

    // Where a refresh stands (defined in the source file).
    struct Refresh;

    QORMsgJwksFetcher(const QORMsgJwksFetcher&) = delete;
    QORMsgJwksFetcher& operator=(const QORMsgJwksFetcher&) = delete;

  private:
    struct Loop;
    Options options_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<Refresh> refresh_;  // the refresh under way (Start), shared with its handlers
};
