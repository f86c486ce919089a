// QORMsgVersion.h - the version the admin API reports.
//
// The build passes QOR_DISPATCHER_VERSION (the project's version, "dev"
// when it names none).
#pragma once

class QORMsgVersion {
  public:
    static const char* Text();
};
