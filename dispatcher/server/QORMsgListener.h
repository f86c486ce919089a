// QORMsgListener.h - accepts the dispatcher's connections and applies the
// connection cap.
//
// Up to Settings::maxConnections connections are served. Beyond that a
// newcomer is answered 503 and closed, and beyond kRejectSlack more it is
// closed at once without an answer, so that a flood costs little.
//
// Threading: Listen runs before the I/O thread starts; everything else on
// the I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <string>

#include "dispatcher/server/QORMsgServerContext.h"

class QORMsgListener {
  public:
    QORMsgListener(boost::asio::io_context& io, QORMsgServerContext& ctx);

    // Listen binds and listens. Returns false with a reason in *error.
    bool Listen(const std::string& address, std::uint16_t port, std::string* error);

    // Port is the bound port (the ephemeral one when 0 was asked for).
    std::uint16_t Port() const;

    // Accept starts accepting; each connection runs as a session.
    void Accept();

    // Close stops accepting; the connections live on.
    void Close();

  private:
    void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    QORMsgServerContext& ctx_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;  // pause after a failed accept
};
