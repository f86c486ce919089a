// QORWinHttpExchange.h - one request's state, shared by the transport's
// Send and WinHTTP's status callbacks.
//
// Asynchronous WinHTTP under a synchronous Send: Send starts one step at a
// time on its own thread (send the request line and headers, write a piece
// of the body, receive the answer's headers, read a piece of the body) and
// waits here for that step's completion callback, a cancel (Wake) or the
// whole-request deadline. Each side holds a reference: Send's goes when
// Send is done with it, WinHTTP's when it reports the request handle
// closing, which can be much later than a cancel or a time-out (wine does
// not wake a receive that waits on a silent server).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/runtime/QORCompat.h"
// QORCompat.h brings windows.h, which these need first.
#include <wincrypt.h>
#include <winhttp.h>

class QORWinHttpExchange {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Waited { Done, Failed, Cancelled, TimedOut };

    // `handle`: the request handle, closed by Close. `trusted`: the CA
    // file's certificates (owned from here on), or null for WinHTTP's own
    // check alone. `hostName`: the host the certificate must name.
    QORWinHttpExchange(HINTERNET handle, HCERTSTORE trusted, std::wstring hostName)
        : request(handle), roots(trusted), host(std::move(hostName)) {}

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Called by WinHTTP, on its own threads or inside a WinHTTP call of the
    // posting thread, with the exchange as the handle's context value.
    // Never calls WinHTTP while holding mutex.
    static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                  DWORD infoLength);

    // Waits for the step started last to complete, a cancel or the deadline.
    // The posting thread.
    Waited WaitStep(uint64_t generation, Clock::time_point deadline);

    // Closes the request handle once, whoever comes first.
    void Close();

    // Makes WaitStep look at the cancel state now. Any thread.
    void Wake();

    const HINTERNET request;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    bool closed = false;
    bool stepDone = false;
    DWORD stepError = 0;
    DWORD stepBytes = 0;
    bool refused = false;  // the server's certificate does not chain to the CA file

  private:
    ~QORWinHttpExchange();

    void OnStatus(HINTERNET handle, DWORD status, void* info, DWORD infoLength);

    std::atomic<int> refs_{1};
    // For the certificate check; read by the SENDING_REQUEST callback.
    const HCERTSTORE roots;  // owned; null: WinHTTP's own check alone
    const std::wstring host;
};
