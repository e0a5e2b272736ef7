#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace brevanto {

bool isValidURL(std::string_view url) {
    // A NUL would end the text early for libcurl: such a URL is not the one given.
    if (url.empty() || url.find('\0') != std::string_view::npos) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return false;
    const std::string text(url);
    return curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace brevanto
