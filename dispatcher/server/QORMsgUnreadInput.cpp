#include "dispatcher/server/QORMsgUnreadInput.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool QORMsgUnreadInput::EarlyInput(int fd, bool waiting) {
    int bytes = 0;
    // A socket the kernel cannot say this for is taken as holding early
    // input: the answer is then given again rather than counted as read.
    if (::ioctl(fd, FIONREAD, &bytes) != 0) return true;
    if (bytes <= 0 && !waiting) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    // Both in milliseconds ago: the last input came in before the last
    // data went out when it is the older.
    return info.tcpi_last_data_recv > info.tcpi_last_data_sent;
}

bool QORMsgUnreadInput::EarlyInput(boost::asio::ip::tcp::socket& socket) {
    return EarlyInput(socket.native_handle(), false);
}

bool QORMsgUnreadInput::EarlyInput(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    SSL* ssl = stream.native_handle();
    // Records the TLS layer has taken in but not handed on, and bytes in
    // the memory buffer between the socket and it.
    const BIO* in = SSL_get_rbio(ssl);
    const bool waiting =
        SSL_has_pending(ssl) == 1 || (in && BIO_ctrl_pending(const_cast<BIO*>(in)) > 0);
    return EarlyInput(stream.next_layer().native_handle(), waiting);
}
