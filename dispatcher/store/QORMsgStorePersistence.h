// QORMsgStorePersistence.h - a store whose mailboxes end with the process:
// what the state file carries across a restart, and the group membership
// that a start without it has to rebuild. A store whose mailboxes outlive
// every node (Redis) has none of this and does not implement it.
//
// Threading: synchronous, every operation completes before it returns.
// Save, Restore, KeepGroupBacklog and SetMembershipListener are called only
// while no I/O thread runs; SaveMembership on the thread that runs the
// store (QORMsgStrandStore::Core::SaveMembership takes its turn for it).
#pragma once

#include <functional>
#include <vector>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgStorePersistence : public QORMsgStore {
  public:
    virtual ~QORMsgStorePersistence() = default;

    // Save and Restore carry the mailboxes across a restart through the
    // state file. Restore adds what was saved as it was, ids included, caps
    // notwithstanding, so nothing accepted before a restart is lost; names
    // seen twice merge. A mailbox's counter goes on from the larger of its
    // saved next id and the store's own start.
    virtual std::vector<Saved> Save() const = 0;
    virtual void Restore(std::vector<Saved> saved) = 0;

    // SaveMembership returns every member's name and next id, without
    // messages: what a restart after a crash needs to go on with group sends
    // and ids.
    virtual std::vector<Saved> SaveMembership() const = 0;

    // SetMembershipListener: `changed` is called after a name becomes a
    // member or a member's mailbox is dropped or evicted, from inside the
    // store operation that changed it, on whichever thread runs it. It must
    // not call back into the store. Null: nobody listens.
    virtual void SetMembershipListener(std::function<void()> changed) = 0;

    // KeepGroupBacklog: until `acceptUntil`, every group send is also kept
    // in a backlog, in order, each entry for `keep` after its send. A name
    // that becomes a member while an entry is kept gets it on that first
    // poll, so a group send reaches peers the store has not seen yet (after
    // a start that knew no members). A name's backlog messages and what its
    // mailbox holds are handed over in the order the store accepted them.
    // The backlog holds at most Limits::backlogMaxMessages, and its bytes
    // count against Limits::maxQueuedBytes: a group send that would pass
    // either is refused as a whole.
    virtual void KeepGroupBacklog(Clock::time_point acceptUntil, Clock::duration keep) = 0;
};
