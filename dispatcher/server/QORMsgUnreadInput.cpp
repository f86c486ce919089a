#include "dispatcher/server/QORMsgUnreadInput.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

bool QORMsgUnreadInput::Waiting(boost::asio::ip::tcp::socket& socket) {
    int bytes = 0;
    // A socket the kernel cannot say this for is taken as holding input:
    // the answer is then given again rather than counted as read.
    if (::ioctl(socket.native_handle(), FIONREAD, &bytes) != 0) return true;
    return bytes > 0;
}

bool QORMsgUnreadInput::Waiting(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    SSL* ssl = stream.native_handle();
    // Records the TLS layer has taken in but not handed on, and bytes in
    // the memory buffer between the socket and it.
    if (SSL_has_pending(ssl) == 1) return true;
    if (BIO* in = SSL_get_rbio(ssl); in && BIO_ctrl_pending(in) > 0) return true;
    return Waiting(stream.next_layer());
}
