// QORMsgAdminApi.h - the operator's view of a dispatcher, in JSON.
//
//   GET P/admin/mailboxes[?prefix=P&after=NAME&limit=N]   one page of mailboxes
//   GET P/admin/mailboxes/NAME                           one mailbox and its first messages
//   GET P/admin/server                                   version, uptime, store, limits, counters
//
// Nothing here shows a message's bytes, and nothing changes a mailbox: the
// answers come from the store's read-only operations, so they are the same
// on every node that shares a store. Who may ask is the authorizer's
// business (an admin token when authorization is on); the session asks
// only once that is settled.
//
// Threading: the I/O thread, as the store. Stateless.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "dispatcher/admin/QORMsgAdminView.h"
#include "dispatcher/common/QORMsgRoute.h"
#include "dispatcher/store/QORMsgStoreViews.h"

class QORMsgAdminApi {
  public:
    // Mailboxes on one page unless `limit` says otherwise, and the most.
    static constexpr std::size_t kDefaultLimit = 100;
    static constexpr std::size_t kMostLimit = 1000;
    // Messages shown of one mailbox.
    static constexpr std::size_t kMessagesShown = 20;

    struct Answer {
        int status = 200;
        std::string body;  // JSON, errors too: {"error": "..."}
    };
    using Done = std::function<void(Answer)>;

    // Handle answers `route` (an AdminMailboxes, AdminMailbox or AdminServer
    // route) through `done`, at once or when `store` (the asking
    // connection's way to the store) has answered. `server` is the server
    // described; it outlives the answer.
    static void Handle(const QORMsgAdminView& server, QORMsgStoreViews& store, const QORMsgRoute& route,
                       Done done);

    // ParseQuery reads the list's query ("prefix=a&limit=5"; values
    // percent-encoded, '+' a blank). False, with a reason, for an unknown
    // or repeated key, a bad escape or a limit out of 1..kMostLimit.
    static bool ParseQuery(std::string_view query, QORMsgStore::MailboxQuery& out,
                           std::string& why);

    // JsonText makes any bytes a JSON string's content: valid UTF-8 passes,
    // each other byte becomes U+FFFD. (Names are bytes; JSON is Unicode.)
    static std::string JsonText(std::string_view bytes);
    // PathName percent-encodes a name for a URL path: every byte but
    // A-Z a-z 0-9 - . _ ~ as %XX, so that the name comes back exactly.
    static std::string PathName(std::string_view name);
};
