// QORMsgSharedBody.h - a Beast body over shared, immutable bytes: an answer
// that carries a stored message is written from the bytes the mailbox
// keeps, without copying them into the answer.
//
// The answer holds its own reference, so the bytes stay alive until the
// write is done even when the mailbox drops the message meanwhile (the
// linger sweep, an admin drop, an acknowledgement on another route).
// Only written, never read into: requests have their own body type.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct QORMsgSharedBody {
    // The bytes; null: no body.
    using value_type = std::shared_ptr<const std::string>;

    static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

    // writer hands the serializer the bytes in one buffer. It refers to
    // the message's body, which outlives the serialization.
    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (!body_ || body_->empty()) return boost::none;
            return std::make_pair(const_buffers_type(body_->data(), body_->size()), false);
        }

      private:
        const value_type& body_;
    };
};
