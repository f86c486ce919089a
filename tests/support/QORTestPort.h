// QORTestPort.h - loopback ports for tests that must name a port before a
// server takes it (nginx, a program started with --port, an address that
// is to refuse connections).
//
// A port is bound once on 127.0.0.1 and freed again, so another process may
// take it before the test's server does (QORTestNginx then tries a new one).
// Thread-safe: no state.
#pragma once

class QORTestPort {
  public:
    // Free gives a loopback port with nothing listening on it; 0 when the
    // system gave none.
    static int Free();
};
