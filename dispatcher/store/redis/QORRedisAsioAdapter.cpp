#include "dispatcher/store/redis/QORRedisAsioAdapter.h"

#include <hiredis/async.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

namespace {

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

    void OnReady(bool forRead, const boost::system::error_code& ec) {
        (forRead ? readArmed : writeArmed) = false;
        if (ec || !ac) return;
        bool& wanted = forRead ? wantRead : wantWrite;
        if (!wanted) return;  // hiredis took the interest back meanwhile
        // Either call may end in hiredis freeing the context; cleanup then
        // clears `ac`, and this object lives on through `w` in the caller.
        if (forRead) {
            redisAsyncHandleRead(ac);
        } else {
            redisAsyncHandleWrite(ac);
        }
        if (ac && wanted) Arm(forRead);
    }

    static Watch* Of(void* p) { return static_cast<Watch*>(p); }
    static void AddRead(void* p) {
        Of(p)->wantRead = true;
        Of(p)->Arm(true);
    }
    static void DelRead(void* p) { Of(p)->wantRead = false; }
    static void AddWrite(void* p) {
        Of(p)->wantWrite = true;
        Of(p)->Arm(false);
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
