#include "dispatcher/store/redis/QORRedisAsioAdapter.h"

#include <hiredis/async.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace {

// Reads handed to hiredis in one go while the socket still holds bytes
// (each takes at most 16 KiB); past them the rest waits for the next turn,
// so that one busy link cannot starve the HTTP side.
constexpr int kReadsPerTurn = 16;

// One attached context. Kept alive by itself (`self`) until hiredis'
// cleanup, and by each wait that is out.
struct Watch : std::enable_shared_from_this<Watch> {
    Watch(boost::asio::io_context& io, redisAsyncContext* c) : socket(io, c->c.fd), ac(c) {}

    void Arm(bool forRead) {
        bool& armed = forRead ? readArmed : writeArmed;
        if (armed || !ac) return;
        armed = true;
        socket.async_wait(forRead ? boost::asio::posix::descriptor_base::wait_read
                                  : boost::asio::posix::descriptor_base::wait_write,
                          [w = shared_from_this(), forRead](const boost::system::error_code& ec) {
                              w->OnReady(forRead, ec);
                          });
    }

    // Asio's reactor is edge-triggered, and a wait completes only on a new
    // edge: a wait started while bytes are still unread, or while the
    // socket is writable already, could sleep until Redis happens to send
    // something else. So the adapter reads until the socket is empty and
    // writes at once, and waits only where a new edge is sure to come:
    // for more bytes, or for room after a write that found none.
    void OnReady(bool forRead, const boost::system::error_code& ec) {
        (forRead ? readArmed : writeArmed) = false;
        if (ec || !ac) return;
        if (forRead) return ReadAll();
        WriteNow();
    }

    void ReadAll() {
        // Each call may end in hiredis freeing the context; cleanup then
        // clears `ac`, and this object lives on through the caller's `w`.
        for (int i = 0; i < kReadsPerTurn && ac && wantRead; ++i) {
            redisAsyncHandleRead(ac);
            if (!ac || !Pending()) break;
        }
        if (!ac || !wantRead) return;
        if (Pending()) {
            boost::asio::post(socket.get_executor(), [w = shared_from_this()] { w->ReadAll(); });
            return;
        }
        Arm(true);
    }

    // Pending says whether the socket holds bytes not read yet.
    bool Pending() {
        boost::asio::posix::descriptor_base::bytes_readable unread(true);
        boost::system::error_code e;
        socket.io_control(unread, e);
        return !e && unread.get() > 0;
    }

    void WriteNow() {
        if (!ac || !wantWrite) return;
        redisAsyncHandleWrite(ac);
        // Still wanting to write: the socket took only part, so room will
        // come with an edge.
        if (ac && wantWrite) Arm(false);
    }

    static Watch* Of(void* p) { return static_cast<Watch*>(p); }
    static void AddRead(void* p) {
        Of(p)->wantRead = true;
        Of(p)->Arm(true);
    }
    static void DelRead(void* p) { Of(p)->wantRead = false; }
    static void AddWrite(void* p) {
        Watch* w = Of(p);
        w->wantWrite = true;
        // Not from inside the hiredis call that queued the command; and the
        // commands queued in the same turn go out in one write.
        if (w->writePosted || w->writeArmed) return;
        w->writePosted = true;
        boost::asio::post(w->socket.get_executor(), [s = w->shared_from_this()] {
            s->writePosted = false;
            s->WriteNow();
        });
    }
    static void DelWrite(void* p) { Of(p)->wantWrite = false; }
    static void Cleanup(void* p) {
        Watch* w = Of(p);
        w->ac = nullptr;
        w->wantRead = w->wantWrite = false;
        // hiredis closes the socket itself; releasing also cancels the waits.
        w->socket.release();
        w->self.reset();  // may destroy *w: nothing of it is used after this
    }

    boost::asio::posix::stream_descriptor socket;
    redisAsyncContext* ac;  // null once hiredis freed the context
    bool wantRead = false, wantWrite = false;
    bool readArmed = false, writeArmed = false;
    bool writePosted = false;  // a WriteNow is posted
    std::shared_ptr<Watch> self;
};

}  // namespace

bool QORRedisAsioAdapter::Attach(redisAsyncContext* ac, boost::asio::io_context& io) {
    if (ac->ev.data != nullptr) return false;
    auto w = std::make_shared<Watch>(io, ac);
    w->self = w;
    ac->ev.data = w.get();
    ac->ev.addRead = &Watch::AddRead;
    ac->ev.delRead = &Watch::DelRead;
    ac->ev.addWrite = &Watch::AddWrite;
    ac->ev.delWrite = &Watch::DelWrite;
    ac->ev.cleanup = &Watch::Cleanup;
    return true;
}
