// QORMsgConfigFile.h - one of the qor-msgdispatcher program's
// configuration files (--config FILE), read into the options' result.
//
// One `name = value` a line, the name a flag's without "--"; blank lines
// and lines starting with '#' are skipped; spaces around the name and the
// value do not count. A name the flags do not have, a line without '=', or
// a name given twice in one file is an error naming the file and line.
#pragma once

#include <string>

#include "dispatcher/program/QORMsgDispatcherOptions.h"

class QORMsgConfigFile {
  public:
    // Read sets in `r` what the file at `path` says; false with a reason
    // naming the file and the line. An `optional` file that is not there
    // reads as nothing, with `*missing` set.
    static bool Read(const std::string& path, bool optional, QORMsgDispatcherOptions::Result& r,
                     bool* missing, std::string& why);
};
