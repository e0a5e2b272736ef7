#include "platform/linux/CurlHttpClient.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace brevanto {

namespace {

struct Sink {
    std::string* body;
    std::size_t max;
    bool tooLarge = false;
};

// Stops the transfer at the cap: a short count makes libcurl end with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > sink->max - sink->body->size()) {
        sink->tooLarge = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

}  // namespace

bool CurlHttpClient::initializeOnce() {
    // Until it succeeds: libcurl that could not be loaded may load on a later request.
    static std::atomic<bool> ready{false};
    static std::mutex initializing;
    if (ready.load(std::memory_order_acquire)) return true;
    std::lock_guard guard(initializing);
    if (!ready.load(std::memory_order_relaxed) && curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
        ready.store(true, std::memory_order_release);
    }
    return ready.load(std::memory_order_relaxed);
}

CurlHttpClient::CurlHttpClient(Limits limits) : limits_(limits) {}

HttpReply CurlHttpClient::get(const std::string& url) {
    HttpReply reply;
    // On the first request, not at start: libcurl and what it brings are loaded only then.
    if (!initializeOnce()) {
        reply.error = "downloads are not available";
        return reply;
    }
    if (!isValidURL(url)) {
        reply.error = "not a valid URL";
        return reply;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) {
        reply.error = "cannot make a request";
        return reply;
    }
    CURL* e = easy.get();
    char message[CURL_ERROR_SIZE] = {};
    Sink sink{&reply.body, limits_.maxBody};
    const auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.timeout).count();

    // Every option must take: a client that cannot restrict its protocols or verify its peer
    // does not send the request at all.
    const bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits_.maxRedirects) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs)) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                                      static_cast<curl_off_t>(limits_.maxBody)) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message) == CURLE_OK;
    if (!set) {
        reply.error = "cannot set up the request";
        return reply;
    }

    const CURLcode result = curl_easy_perform(e);
    if (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        reply.error = "the body is larger than " + std::to_string(limits_.maxBody) + " bytes";
        reply.body.clear();
        return reply;
    }
    if (result != CURLE_OK) {
        reply.error = message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(result));
        reply.body.clear();
        return reply;
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    reply.http = true;  // only http and https are allowed
    reply.status = status;
    return reply;
}

}  // namespace brevanto
