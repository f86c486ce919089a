/*
 * Splits the descriptors left after the process's own needs between served connections and those
 * refused with a 503.
 */
#include "dispatcher/server/QORMsgConnectionLimit.h"

#include <algorithm>

QORMsgConnectionLimit::Fit QORMsgConnectionLimit::ForOpenFiles(std::uint64_t asked,
                                                               std::uint64_t openFiles,
                                                               unsigned ioThreads) {
    const std::uint64_t reserved = kReservedFiles + kFilesPerIoThread * ioThreads;
    const std::uint64_t room = openFiles > reserved ? openFiles - reserved : 0;
    Fit fit;
    // A small limit keeps most of its room for connections that are served.
    fit.slack = std::min<std::uint64_t>(kRejectSlack, room / 8);
    if (asked + fit.slack <= room) {
        fit.cap = asked;
        return fit;
    }
    // For 1000 asked, 1024 files and 4 threads: room 996, slack 64, cap 932. Even with no room,
    // one connection is kept.
    fit.cap = std::max<std::uint64_t>(1, room - fit.slack);
    fit.lowered = fit.cap < asked;
    return fit;
}
