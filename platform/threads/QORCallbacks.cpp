#include "platform/threads/QORCallbacks.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/threads/QORNotification.h"

namespace {

struct Subscription {
    int cookie;
    QORBaseUnknown* subscriber;
    std::string notificationClass;
    QORCallbackMethod method;
    void* data;
};

// Subscriptions by publisher, each list in the order of subscription.
// Leaked on purpose: subscribers with static lifetime may unsubscribe during
// static destruction.
struct Registry {
    std::mutex mutex;
    std::map<QORBaseUnknown*, std::vector<Subscription>> byPublisher;
    int lastCookie = 0;
    // Callbacks being called right now, by cookie and calling thread, so
    // that RemoveCallback on another thread can wait for them to return.
    std::vector<std::pair<int, std::thread::id>> running;
    std::condition_variable returned;
};

Registry& TheRegistry() {
    // Made in static storage rather than on the heap: the first use may
    // come from where an exception must not leave (a destructor, an
    // allocator), and the constructor allocates nothing.
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = ::new (storage) Registry;
    return *registry;
}

// Under the registry's lock.
bool IsLive(Registry& r, QORBaseUnknown* publisher, int cookie) {
    auto it = r.byPublisher.find(publisher);
    if (it == r.byPublisher.end()) return false;
    for (const Subscription& s : it->second) {
        if (s.cookie == cookie) return true;
    }
    return false;
}

}  // namespace

int AddCallback(QORBaseUnknown* subscriber, QORBaseUnknown* publisher,
                const char* notificationClass, QORCallbackMethod method, void* data) {
    if (!subscriber || !publisher || !notificationClass || !method) return 0;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Cookies count up and skip 0 (and negatives) if they ever wrap.
    if (++r.lastCookie <= 0) r.lastCookie = 1;
    const int cookie = r.lastCookie;
    r.byPublisher[publisher].push_back(
        Subscription{cookie, subscriber, notificationClass, method, data});
    return cookie;
}

void RemoveCallback(QORBaseUnknown* subscriber, QORBaseUnknown* publisher, int cookie) {
    if (!publisher || cookie == 0) return;
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.byPublisher.find(publisher);
    if (it == r.byPublisher.end()) return;
    std::vector<Subscription>& list = it->second;
    bool removed = false;
    for (auto s = list.begin(); s != list.end(); ++s) {
        if (s->cookie == cookie && s->subscriber == subscriber) {
            list.erase(s);
            removed = true;
            break;
        }
    }
    if (list.empty()) r.byPublisher.erase(it);
    if (!removed) return;
    // A subscriber unsubscribes before it dies: when another thread is
    // inside this very callback, wait until it has returned. The callback's
    // own thread (a callback that unsubscribes itself) does not wait.
    const std::thread::id self = std::this_thread::get_id();
    r.returned.wait(lock, [&] {
        return std::none_of(r.running.begin(), r.running.end(), [&](const auto& call) {
            return call.first == cookie && call.second != self;
        });
    });
}

void DispatchCallbacks(QORBaseUnknown* publisher, QORNotification* notification) {
    if (!publisher || !notification) return;
    const char* className = notification->IsA();
    if (!className) return;
    Registry& r = TheRegistry();

    // The matching subscriptions are copied out, so that callbacks may change
    // the registry; each is re-checked just before its call, so that one
    // removed by an earlier callback of this dispatch is not called.
    std::vector<Subscription> matching;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byPublisher.find(publisher);
        if (it == r.byPublisher.end()) return;
        for (const Subscription& s : it->second) {
            if (s.notificationClass == className) matching.push_back(s);
        }
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const Subscription& s : matching) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (!IsLive(r, publisher, s.cookie)) continue;
            r.running.emplace_back(s.cookie, self);
        }
        // Ends the record of the call also when the callback throws, or a
        // RemoveCallback would wait for it for ever.
        struct CallRecord {
            Registry& r;
            std::pair<int, std::thread::id> call;
            ~CallRecord() {
                {
                    std::lock_guard<std::mutex> lock(r.mutex);
                    r.running.erase(std::find(r.running.begin(), r.running.end(), call));
                }
                r.returned.notify_all();
            }
        } record{r, {s.cookie, self}};
        (s.subscriber->*s.method)(s.notificationClass.c_str(), s.data, notification, publisher, 0);
    }
}

void QORRemoveAllCallbacks(QORBaseUnknown* publisher) {
    if (!publisher) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byPublisher.erase(publisher);
}

int QORCountCallbacks(QORBaseUnknown* publisher) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPublisher.find(publisher);
    return it == r.byPublisher.end() ? 0 : static_cast<int>(it->second.size());
}
