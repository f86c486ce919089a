// QORMsgListener.h - accepts the dispatcher's connections and applies the
// connection cap.
//
// Up to the cap of ctx.limit connections are served. At the cap, the
// connection idle the longest (a TLS one still in its handshake counts as
// idle since its accept) is closed to make room for a newcomer; when
// none is idle, the newcomer is answered 503 and closed, and beyond the
// limit's slack it is closed at once without an answer, so that a flood
// costs little.
//
// Threading: Listen runs before the I/O threads start; the accepts run on
// the listener's own strand; CloseSoon may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "dispatcher/server/QORMsgServerContext.h"

class QORMsgListener {
  public:
    // The listener runs on `io`; each connection on the context `next`
    // gives (called on the listener's strand).
    QORMsgListener(boost::asio::io_context& io, QORMsgServerContext& ctx,
                   std::function<boost::asio::io_context&()> next);

    // Listen binds and listens. Returns false with a reason in *error.
    bool Listen(const std::string& address, std::uint16_t port, std::string* error);

    // Port is the bound port (the ephemeral one when 0 was asked for).
    std::uint16_t Port() const;

    // Accept starts accepting; each connection runs as a session.
    void Accept();

    // Close stops accepting; the connections live on. Before the start, or
    // on the listener's strand; CloseSoon posts it there.
    void Close();
    void CloseSoon();

  private:
    // OnAccept serves what was accepted, then what else waits in the
    // listen queue (DrainQueue), and accepts again. An exception while
    // serving one (memory ran out, most likely) loses that newcomer only;
    // one while accepting again retries after a pause.
    void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    // DrainQueue accepts and serves, without waiting, until the listen
    // queue is empty or kAcceptsPerWake were taken. False when an accept
    // failed and RetryAccept was armed instead of the next accept.
    bool DrainQueue();
    // AcceptFailed logs a failed accept and pauses (RetryAccept).
    void AcceptFailed(const boost::system::error_code& ec);
    // ServeGuarded serves one newcomer, giving its count back when that
    // throws.
    void ServeGuarded(boost::asio::ip::tcp::socket socket);
    // Serve applies the cap and starts the newcomer's session; `counted`
    // is true while it counts the newcomer in ctx.connections with no
    // session yet to give the count back.
    void Serve(boost::asio::ip::tcp::socket socket, bool& counted);
    // AcceptAgain starts the next accept, or RetryAccept when it cannot be
    // started; RetryAccept does so after kAcceptRetry.
    void AcceptAgain();
    void RetryAccept();
    QORMsgServerContext& ctx_;
    std::function<boost::asio::io_context&()> next_;
    boost::asio::ip::tcp::acceptor acceptor_;  // on a strand of its own
    boost::asio::steady_timer acceptRetry_;    // pause after a failed accept
};
