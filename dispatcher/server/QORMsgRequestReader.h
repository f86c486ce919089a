// QORMsgRequestReader.h - one request read from the bytes of its
// connection: Beast's parser, held to a cap on every part of a request that
// a client can make long.
//
// Beast bounds the head (header_limit) and the body (body_limit), but none
// of a chunked body's lines: it waits until a whole chunk line, or the whole
// trailer section, is in the read buffer, so one line without an end grows
// the buffer until the read times out; and a trailer field of 64 KiB or more
// makes it throw. So Put feeds the parser one step at a time and, before and
// after each step, measures the line that waits for its end:
//
//   the head                        kHeadLimit       431 (Beast's header_limit)
//   a chunk line: size, extensions  kChunkLineLimit  400 (Error::ChunkLineTooLong)
//   the trailer section             kTrailerLimit    431 (Error::TrailerTooLarge)
//   the body                        bodyLimit        413 (Beast's body_limit)
//
// A chunk's extensions are part of its line and are dropped as read; so
// are the trailer fields: a field sent after the body must not pass for one
// of the head (a credential, a forwarded name).
//
// No socket: the session reads and hands the bytes over; tests and the
// fuzz target drive it the same way. One per request, on its connection's
// thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

class QORMsgRequestReader : public boost::beast::http::basic_parser<true> {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // Largest request head (request line and header fields).
    static constexpr std::uint32_t kHeadLimit = 16 * 1024;
    // Largest chunk line before its CRLF: the size and its extensions.
    static constexpr std::size_t kChunkLineLimit = 4 * 1024;
    // Largest trailer section after the last chunk's line, its fields and
    // the blank line that ends it.
    static constexpr std::size_t kTrailerLimit = 16 * 1024;

    // The reader's own errors, in Category().
    enum class Error {
        ChunkLineTooLong = 1,  // 400
        TrailerTooLarge,       // 431
    };
    static const boost::system::error_category& Category();
    static boost::beast::error_code MakeError(Error e);

    // `bodyLimit`: the largest body accepted.
    explicit QORMsgRequestReader(std::uint64_t bodyLimit);

    // Put parses from `input` and answers how many of its bytes it used;
    // the rest is to be given again, with more behind it. `ec` says how it
    // ended: empty when the head has just been read (Put stops there, so
    // that a body of known length can be read past the parser) or the
    // request is complete; need_more when everything usable was used; any
    // other value is why the request cannot be read.
    //
    // Beast's async_read_header may drive the parser itself (basic_parser's
    // put): the head has Beast's own limit. A body goes through Put.
    std::size_t Put(boost::asio::const_buffer input, boost::beast::error_code& ec);

    const Request& get() const { return request_; }
    // Release hands the request over; the reader is spent.
    Request release() { return std::move(request_); }

  private:
    // Whether the parser waits for a chunk line (or the trailer after the
    // last one) rather than for a head or a chunk's data.
    bool AtChunkLine() const;
    // CheckChunkLine looks at `pending`, the bytes from where the parser
    // stands at a chunk line: an error when the line is past its cap, or,
    // once the parser is `waiting` with the line whole (the last chunk's),
    // the trailer section behind it.
    boost::beast::error_code CheckChunkLine(std::string_view pending, bool waiting) const;

    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {
    }
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

    Request request_;
    std::uint64_t chunkLeft_ = 0;   // data bytes of the current chunk not parsed yet
    bool afterChunkData_ = false;   // a chunk's data was read: its CRLF comes first
    std::size_t trailerBytes_ = 0;  // of the trailer fields parsed
};
