#include "dispatcher/server/QORMsgRequestReader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <stdexcept>
#include <string>

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

class ReaderCategory : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "qor.request"; }
    std::string message(int value) const override {
        switch (static_cast<QORMsgRequestReader::Error>(value)) {
            case QORMsgRequestReader::Error::ChunkLineTooLong:
                return "chunk line longer than " +
                       std::to_string(QORMsgRequestReader::kChunkLineLimit) + " bytes";
            case QORMsgRequestReader::Error::TrailerTooLarge:
                return "trailer section larger than " +
                       std::to_string(QORMsgRequestReader::kTrailerLimit) + " bytes";
        }
        return "request reader error " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& QORMsgRequestReader::Category() {
    static const ReaderCategory category;
    return category;
}

error_code QORMsgRequestReader::MakeError(Error e) {
    return error_code(static_cast<int>(e), Category());
}

QORMsgRequestReader::QORMsgRequestReader(std::uint64_t bodyLimit) {
    header_limit(kHeadLimit);
    body_limit(bodyLimit);
    // One step per put: Put looks at every chunk line before the parser
    // takes it.
    eager(false);
}

bool QORMsgRequestReader::AtChunkLine() const {
    return is_header_done() && !is_done() && chunked() && chunkLeft_ == 0;
}

error_code QORMsgRequestReader::CheckChunkLine(std::string_view pending, bool waiting) const {
    std::string_view line = pending;
    // The CRLF that ends a chunk's data is taken with the next line.
    if (afterChunkData_) line.remove_prefix(std::min<std::size_t>(2, line.size()));
    const std::size_t end = line.find("\r\n");
    if (end == std::string_view::npos) {
        // A CR at the end may be the first half of the line's CRLF.
        if (line.size() > kChunkLineLimit + 1) return MakeError(Error::ChunkLineTooLong);
        return {};
    }
    if (end > kChunkLineLimit) return MakeError(Error::ChunkLineTooLong);
    // The line is whole and the parser still waits: it is the last chunk's,
    // and the parser waits for the end of the trailer section.
    if (waiting && line.size() - (end + 2) > kTrailerLimit)
        return MakeError(Error::TrailerTooLarge);
    return {};
}

std::size_t QORMsgRequestReader::Put(boost::asio::const_buffer input, error_code& ec) {
    const char* data = static_cast<const char*>(input.data());
    const std::size_t size = input.size();
    const bool headWasRead = is_header_done();
    std::size_t used = 0;
    for (;;) {
        const std::string_view pending(data + used, size - used);
        if (AtChunkLine()) {
            // Before the step as well: a line that came whole in one read
            // is held to the same cap.
            ec = CheckChunkLine(pending, false);
            if (ec) return used;
        }
        const std::size_t n = put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        used += n;
        if (ec == http::error::need_more) {
            if (AtChunkLine()) {
                const error_code capped = CheckChunkLine(pending.substr(n), true);
                if (capped) ec = capped;
            }
            return used;
        }
        if (ec || is_done()) return used;
        if (!headWasRead && is_header_done()) return used;  // the head, and no further
        if (used == size || n == 0) {
            ec = http::error::need_more;
            return used;
        }
    }
}

void QORMsgRequestReader::on_request_impl(http::verb method, boost::beast::string_view methodText,
                                          boost::beast::string_view target, int version,
                                          error_code& ec) {
    ec = {};
    request_.target(target);
    if (method != http::verb::unknown) {
        request_.method(method);
    } else {
        request_.method_string(methodText);
    }
    request_.version(version);
}

void QORMsgRequestReader::on_field_impl(http::field name, boost::beast::string_view nameText,
                                        boost::beast::string_view value, error_code& ec) {
    ec = {};
    if (is_header_done()) {
        // A trailer field: counted against the cap, then dropped.
        trailerBytes_ += nameText.size() + value.size() + 4;  // ": " and CRLF
        if (trailerBytes_ > kTrailerLimit) ec = MakeError(Error::TrailerTooLarge);
        return;
    }
    try {
        request_.insert(name, nameText, value);
    } catch (const std::length_error&) {
        // A field too large for Beast's fields; the head limit keeps every
        // field well under it, so this is only the last guard.
        ec = http::error::header_limit;
    }
}

void QORMsgRequestReader::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
    // Nothing reserved: what a client announces takes no memory before it
    // comes (a body of known length is read past the parser anyway).
    ec = {};
}

std::size_t QORMsgRequestReader::on_body_impl(boost::beast::string_view body, error_code& ec) {
    ec = {};
    request_.body().append(body.data(), body.size());
    return body.size();
}

void QORMsgRequestReader::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                               error_code& ec) {
    ec = {};
    chunkLeft_ = size;
    if (size > 0) afterChunkData_ = true;
}

std::size_t QORMsgRequestReader::on_chunk_body_impl(std::uint64_t remain,
                                                    boost::beast::string_view body,
                                                    error_code& ec) {
    ec = {};
    request_.body().append(body.data(), body.size());
    chunkLeft_ = remain - body.size();
    return body.size();
}
