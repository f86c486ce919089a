// QORMsgUnreadInput.h - whether a connection has input it has not read
// yet that came in before the last bytes it wrote went out.
//
// The session asks when an answer's last byte has been written. Input
// already waiting then (in the socket, or for TLS in the TLS layer) that
// came in before the answer's last bytes were sent was sent by the peer
// before it could have read that answer in full, so it cannot acknowledge
// it. Input that came in later is most likely the peer's next request,
// sent once it had read the answer: the write's completion may run a
// little after the peer has read and answered.
//
// The kernel keeps those times in its clock's ticks (1 to 10 ms): input
// that came in within the tick of the last bytes sent counts as late.
//
// Threading: on the connection's thread, like every use of its stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

class QORMsgUnreadInput {
  public:
    // EarlyInput says whether `socket` has unread input that came in before
    // the last bytes sent on it went out.
    static bool EarlyInput(boost::asio::ip::tcp::socket& socket);
    // The same for a TLS stream, whose TLS layer may hold input too.
    static bool EarlyInput(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

  private:
    // `waiting`: input is known to wait in a layer above the socket.
    static bool EarlyInput(int fd, bool waiting);
};
