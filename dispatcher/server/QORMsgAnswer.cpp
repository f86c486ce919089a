/*
 * Turns an answer into an HTTP/1.1 response ready to write; the body is moved out, so an answer
 * can be built only once.
 */
#include "dispatcher/server/QORMsgAnswer.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace http = boost::beast::http;

namespace {

// The id an answer's message carries, for an explicit acknowledgement
// (docs/dispatcher.md).
constexpr const char* kMessageIdHeader = "QOR-Message-Id";

}  // namespace

void QORMsgAnswer::Build(http::response<QORMsgSharedBody>& response, bool keepAlive, bool head) {
    response = {};
    response.version(11);
    response.result(static_cast<http::status>(status));
    response.set(http::field::server, "qor-msgdispatcher");
    response.set(http::field::content_type, contentType);
    if (messageId != 0) response.set(kMessageIdHeader, std::to_string(messageId));
    // Set replaces a field of the same name, so an entry here overrides the server or content type
    // above.
    for (const auto& [name, value] : fields) response.set(name, value);
    if (status == 401) response.set(http::field::www_authenticate, "Bearer");
    if (stored) {
        response.body() = std::move(stored);
    } else if (!body.empty()) {
        response.body() = std::make_shared<const std::string>(std::move(body));
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    // The length was fixed by prepare_payload, so it outlives the body dropped here.
    if (head) response.body().reset();
}
