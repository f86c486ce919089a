// QORMsgAdminView.h - what the admin API reads of the server it describes.
//
// The server's shared context implements it. The admin API sees nothing
// else of the server (no connections, no locks, no log), so admin/ needs
// nothing from server/, and server/ may hand admin requests down to it.
//
// Threading: called on the asking connection's I/O thread, from several
// I/O threads at once; an implementation answers from what it already
// guards for its own readers (atomics, its locks).
#pragma once

#include <chrono>
#include <string>

#include "dispatcher/common/QORMsgDispatcherSettings.h"
#include "dispatcher/common/QORMsgMetrics.h"

class QORMsgAdminView {
  public:
    // Facts is what the server's page shows besides its settings, as of the
    // call that made it.
    struct Facts {
        QORMsgMetrics metrics;  // the store's counters (as of its last refresh), the connections'
        std::chrono::steady_clock::time_point started;      // the start, for the uptime
        std::chrono::system_clock::time_point startedWall;  // the same, on the wall clock
        std::string storeKind;                              // where the mailboxes live
        std::string prefix;                                 // the path prefix, normalized
        bool tls = false;                                   // serves HTTPS
        // The credentials the authorizer in force checks.
        bool tokens = false;
        bool clientCertificates = false;
        bool forwardedCertificates = false;
        bool metricsToken = false;
    };

    // Settings: the settings in force; fixed from the start on.
    virtual const QORMsgDispatcherSettings& Settings() const = 0;
    // AdminFacts: the facts now.
    virtual Facts AdminFacts() const = 0;

  protected:
    // Not deleted through the view: its owner (the dispatcher) knows the type.
    ~QORMsgAdminView() = default;
};
