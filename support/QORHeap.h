// QORHeap.h - how the platform's own processes use the C library's heap.
//
// The dispatcher keeps messages for peers that may never come, drops them
// at the linger time, and must then give their memory back: glibc keeps
// what is freed in each thread's arena, so without help a process that
// once held a flood holds its size for good. A peer's working set is the
// other way round: the same chunk and answer buffers again and again, best
// kept instead of given back and faulted in anew for every chunk.
//
// Where the C library is not glibc (MinGW, musl) both calls do nothing.
// Neither is for the plug-in library, which lives in its host's process
// and leaves the host's heap alone.
#pragma once

#include <cstddef>

class QORHeap {
  public:
    enum class Profile {
        // The dispatcher: glibc's own thresholds, so that a message's
        // memory is reused by the next one without a system call, and
        // GiveBack after a drop (docs/performance.md, the dispatcher's
        // memory: a fixed mmap threshold gave back no more, at a mapping
        // and an unmapping per message).
        Server,
        // A peer program or the demo: buffers of chunk size and up stay in
        // the heap for the next chunk.
        Peer,
    };

    // Tune sets the heap's thresholds for `profile`. Called once, at the
    // start of main, before any thread is started.
    static void Tune(Profile profile);

    // GiveBack returns the free pages of every arena to the system: after
    // much was freed at once (a drop of lingering mailboxes). It walks the
    // whole heap, holding each arena's lock in turn: not for every request.
    static void GiveBack();

    // A Peer's: the dispatcher's body cap, so that a message of any size
    // reassembles in the heap and its buffer is reused.
    static constexpr std::size_t kPeerMmapThreshold = 32 * 1024 * 1024;
    // How much free memory at the heap's top a Peer keeps rather than
    // trimming it after every chunk.
    static constexpr std::size_t kPeerTrimThreshold = 64 * 1024 * 1024;
};
