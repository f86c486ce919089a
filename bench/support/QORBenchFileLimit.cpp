/*
 * Raises the soft open-file limit, never lowering it, where it can be read.
 */
#include "bench/support/QORBenchFileLimit.h"

#include <sys/resource.h>

#include <algorithm>

void QORBenchRaiseFileLimit(std::size_t descriptors) {
    constexpr rlim_t kMargin = 64;  // the program's own files and sockets
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    const rlim_t wanted = rlim_t(descriptors) + kMargin;
    if (files.rlim_cur >= wanted) return;
    // For 1000 descriptors wanted is 1064; a hard limit of 1024 gives 1024.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &files);
}
