// QORMsgStoreViews.h - what the operator sees of the store: its name, its
// reachability, its counters, and the admin API's read-only views of the
// mailboxes. Nothing here changes a mailbox.
//
// Threading: Kind may be called from any thread (it never changes). The
// others as QORMsgMailboxes' operations: on the thread that runs the store,
// handlers on it too, before the call returns (a store in this process) or
// later (a store in another process, which then reports what it last
// heard). QORMsgStrandStore reads GetCounters and Unavailable for the other
// threads as of the store's last operation.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgStoreViews : public QORMsgStore {
  public:
    virtual ~QORMsgStoreViews() = default;

    // Kind names the store for the operator: "memory", or where the
    // mailboxes live for a store in another process.
    virtual std::string Kind() const = 0;

    // Unavailable says why the store cannot be reached now; empty when it
    // can. Operations meanwhile complete with Refusal::Unavailable.
    virtual std::string Unavailable() const { return {}; }

    // GetCounters returns the gauges and counters, for a store in another
    // process as of its last Refresh.
    virtual Counters GetCounters() const = 0;

    // Refresh brings the counters up to date and then calls `done`, before
    // it returns for a store in this process. It reflects every operation
    // completed before it was called.
    virtual void Refresh(std::function<void()> done) { done(); }

    // ListMailboxes hands `done` one page of mailboxes as `query` says.
    // DescribeMailbox hands `done` one mailbox with its first `messages`
    // messages (found false when there is no such mailbox). Both only read:
    // neither makes a mailbox, nor counts as a poll, nor moves a mailbox in
    // the line of those that give way. Ages are taken when the store
    // answers. A store in another process reports the mailboxes of every
    // node that shares it, and sets `failure` when it cannot be reached.
    virtual void ListMailboxes(const MailboxQuery& query, ListHandler done) = 0;
    virtual void DescribeMailbox(const std::string& name, std::size_t messages,
                                 DescribeHandler done) = 0;
};
