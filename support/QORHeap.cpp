#include "support/QORHeap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void QORHeap::Tune(Profile profile) {
#if defined(__GLIBC__)
    // A fixed threshold also ends glibc's own raising of it, which after
    // the first large free would keep every later message in the arenas.
    switch (profile) {
        case Profile::Server:
            mallopt(M_MMAP_THRESHOLD, static_cast<int>(kServerMmapThreshold));
            break;
        case Profile::Peer:
            mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPeerMmapThreshold));
            mallopt(M_TRIM_THRESHOLD, static_cast<int>(kPeerTrimThreshold));
            break;
    }
#else
    (void)profile;
#endif
}

void QORHeap::GiveBack() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
