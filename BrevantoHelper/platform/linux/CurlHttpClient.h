#pragma once

#include <cstddef>

#include "platform/HttpClient.h"
#include "runtime/Clock.h"

namespace brevanto {

// HttpClient on libcurl: http and https only (redirects too), peer and host verification on,
// no signals, a total time limit per request and a cap on the body.
class CurlHttpClient final : public HttpClient {
public:
    struct Limits {
        Duration timeout = seconds(5);                    // the whole request, redirects included
        std::size_t maxBody = std::size_t{16} << 20;      // larger bodies end the request
        long maxRedirects = 10;
    };

    CurlHttpClient() : CurlHttpClient(Limits{}) {}
    explicit CurlHttpClient(Limits limits);

    HttpReply get(const std::string& url) override;

    // libcurl's global set-up, once per process, made by the first request (libcurl's set-up
    // is thread-safe since 7.84). False when libcurl cannot be loaded or set up.
    static bool initializeOnce();

private:
    Limits limits_;
};

}  // namespace brevanto
