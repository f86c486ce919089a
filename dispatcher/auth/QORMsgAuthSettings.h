// QORMsgAuthSettings.h - the authorizer's configuration, read from the
// files the dispatcher's settings name (key file, metrics token, key set,
// JWT secret), and the words the dispatcher's start line gives it.
//
// Threading: any thread; it reads files, so not on an I/O thread.
#pragma once

#include <memory>
#include <string>

#include "dispatcher/auth/QORMsgAuthorizer.h"
#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/common/QORMsgDispatcherSettings.h"

class QORMsgAuthSettings {
  public:
    // Load fills `config` from the settings `s` and the files they name;
    // false with a reason for an unreadable or refused file, or settings
    // that do not go together. `fetched`: the key set last fetched from
    // --auth-jwks-url, if any.
    static bool Load(const QORMsgDispatcherSettings& s,
                     const std::shared_ptr<const QORMsgJwks>& fetched,
                     QORMsgAuthorizer::Config& config, std::string* error);

    // Describe says what `config` checks, as the start and reload lines
    // show it (" auth tokens (2 keys) metrics-token").
    static std::string Describe(const QORMsgAuthorizer::Config& config);
};
