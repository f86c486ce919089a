// QORMsgUnreadInput.h - whether a connection has input it has not read
// yet: bytes waiting in the socket, and for TLS the bytes the TLS layer
// holds but has not handed on.
//
// The session asks when an answer's last byte has been written: a request
// already waiting then was sent before the peer could have read that
// answer in full, so it cannot acknowledge it.
//
// Threading: on the connection's thread, like every use of its stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

class QORMsgUnreadInput {
  public:
    // Waiting says whether `socket` has unread bytes in the kernel.
    static bool Waiting(boost::asio::ip::tcp::socket& socket);
    // Waiting says whether `stream` has unread bytes in the kernel or in
    // its TLS layer.
    static bool Waiting(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);
};
