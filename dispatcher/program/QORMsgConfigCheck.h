// QORMsgConfigCheck.h - qor-msgdispatcher --check-config: everything a
// start would check, without starting. The files it reads (state file,
// key file, metrics token, TLS certificate, key and client CA) must be
// readable and well formed, the key files owner-only, the TLS key must
// match its certificate, the state file must be writable, Redis must
// answer a PING within kStoreTimeout, and the limits must fit together.
// Nothing is bound and nothing is written but the state file's test file.
#pragma once

#include <chrono>
#include <ostream>

#include "dispatcher/program/QORMsgDispatcherOptions.h"

class QORMsgConfigCheck {
  public:
    // How long Redis has to answer.
    static constexpr auto kStoreTimeout = std::chrono::seconds(3);

    // Run checks `options`, writes one line per check and then the
    // settings it would run with to `out`; true when every check passed.
    static bool Run(const QORMsgDispatcherOptions::Result& options, std::ostream& out);
};
