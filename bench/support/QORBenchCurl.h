// QORBenchCurl.h - the bench programs' libcurl POST handle, set up as the
// platform's HTTP client sets up its handles (no signals, TCP_NODELAY, no
// "Expect: 100-continue", an octet-stream body), so that every raw loop
// measures the same client.
//
// One handle, kept alive from request to request; the URL and the body are
// set once or per request, the answer is discarded or kept. A request is
// good when libcurl completed it and the server answered 200; SayFailed
// then tells why one was not ("PROGRAM: WHAT failed: ERROR, HTTP STATUS" on
// stderr), built only on that path so that the loop stays as lean as a raw
// one. Not thread-safe: one thread drives a handle. QORBenchCurl::Global
// brackets a program's use of libcurl.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

class QORBenchCurl {
  public:
    // curl_global_init for the program's lifetime.
    class Global {
      public:
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
        Global(const Global&) = delete;
        Global& operator=(const Global&) = delete;
    };

    // `program` names the program in failure lines; it must outlive the handle.
    explicit QORBenchCurl(const char* program);
    ~QORBenchCurl();
    QORBenchCurl(const QORBenchCurl&) = delete;
    QORBenchCurl& operator=(const QORBenchCurl&) = delete;

    CURL* Handle() const { return easy_; }

    // Url sets the next requests' URL (libcurl copies it).
    void Url(const std::string& url);
    // Body sets the next requests' body; the caller keeps `data` alive and
    // unchanged in size while they run.
    void Body(const char* data, std::size_t size);
    // KeepAnswer appends each answer's body to *into from now on.
    void KeepAnswer(std::string* into);
    // ExtraHeader adds `line` to the fixed headers of the next requests;
    // empty: the fixed headers alone.
    void ExtraHeader(const std::string& line);

    // Perform runs one request; true when it was good.
    bool Perform();
    // Done takes the end of a request that a multi handle ran; true when it
    // was good.
    bool Done(CURLcode rc);
    // SayFailed prints why the last request was not good.
    void SayFailed(const std::string& what) const;

  private:
    const char* program_;
    CURL* easy_;
    CURLcode rc_ = CURLE_OK;  // how the last request ended
    long status_ = 0;         // its HTTP status
    curl_slist* headers_;          // the fixed headers, owned
    curl_slist* extra_ = nullptr;  // the fixed ones and the extra line, owned
};
