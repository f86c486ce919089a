/*
 * Keeps one libcurl easy handle ready for POSTs and judges how each request ended. The constructor
 * sets the options that stay, while the URL, body, answer sink and extra header line can change
 * between requests. Perform and a caller's multi loop both end in Done, which records the result
 * SayFailed prints.
 */
#include "bench/support/QORBenchCurl.h"

#include <cstdio>

namespace {

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

curl_slist* FixedHeaders() {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    // A name with no value makes libcurl leave that header out.
    return curl_slist_append(headers, "Expect:");
}

}  // namespace

QORBenchCurl::QORBenchCurl(const char* program)
    : program_(program), easy_(curl_easy_init()), headers_(FixedHeaders()) {
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Discard);
}

QORBenchCurl::~QORBenchCurl() {
    // The handle goes first because it still points at the lists.
    curl_easy_cleanup(easy_);
    curl_slist_free_all(extra_);
    curl_slist_free_all(headers_);
}

void QORBenchCurl::Url(const std::string& url) { curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()); }

void QORBenchCurl::Body(const char* data, std::size_t size) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
}

void QORBenchCurl::KeepAnswer(std::string* into) {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, into);
}

void QORBenchCurl::ExtraHeader(const std::string& line) {
    // libcurl keeps only a pointer to the list, so the handle returns to headers_ before the old
    // extra_ is freed.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_slist_free_all(extra_);
    extra_ = nullptr;
    if (line.empty()) return;
    // Starts from a second fixed list, because appending to headers_ would leave the line in it
    // for good.
    extra_ = curl_slist_append(FixedHeaders(), line.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, extra_);
}

bool QORBenchCurl::Perform() { return Done(curl_easy_perform(easy_)); }

bool QORBenchCurl::Done(CURLcode rc) {
    rc_ = rc;
    status_ = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    return rc_ == CURLE_OK && status_ == 200;
}

void QORBenchCurl::SayFailed(const std::string& what) const {
    std::fprintf(stderr, "%s: %s failed: %s, HTTP %ld\n", program_, what.c_str(),
                 curl_easy_strerror(rc_), status_);
}
