#pragma once

#include <string>
#include <string_view>

namespace brevanto {

// One finished GET: a transport error, or what the server answered (any status).
struct HttpReply {
    std::string error;  // empty when an answer arrived
    bool http = false;  // the answer came over HTTP(S) and has a status
    long status = 0;
    std::string body;

    bool arrived() const { return error.empty(); }
};

// URL loading for covers: the catalogue search and artwork downloads. Blocking: callers run it
// on the background pool. Only http and https are ever fetched, redirects included; a body
// past the client's cap and a request past its time limit end as transport errors.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpReply get(const std::string& url) = 0;
};

// Whether `url` is an absolute URL that parses (any scheme): what counts as "a valid URL"
// before a request is tried.
bool isValidURL(std::string_view url);

}  // namespace brevanto
