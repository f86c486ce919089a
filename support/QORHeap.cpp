#include "support/QORHeap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void QORHeap::Tune(Profile profile) {
#if defined(__GLIBC__)
    switch (profile) {
        case Profile::Server:
            break;
        case Profile::Peer:
            // Fixed, the threshold no longer moves with what was freed last,
            // and the top of the heap is kept for the next chunk rather than
            // given back after each one.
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
