/*
 * Performs one blocking HTTPS GET through libcurl and streams the body to the caller's sink. Each
 * run uses its own handle, while Receiver carries the sink and a stop flag through libcurl's C
 * callback. Afterwards the flag separates a wanted stop from a real failure, and the HTTP status
 * is left for the caller to judge.
 */
#include "desktop/https_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "desktop/desktop_updater.h"
#include "models/verified_https.h"

namespace moravel::desktop {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Receiver {
    const std::function<bool(const char*, std::size_t)>* sink;
    bool stopped = false;
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
        auto* receiver = static_cast<Receiver*>(self);
        if (!(*receiver->sink)(data, size * count)) {
            receiver->stopped = true;
            // Accepting fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR.
            return 0;
        }
        return size * count;
    }
};

}  // namespace

HttpsFetch::Result HttpsFetch::run(const std::function<bool(const char*, std::size_t)>& sink) const {
    models::ensureCurl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw DesktopUpdater::TransportError("The request could not be started.");

    Receiver receiver{&sink};
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    models::useVerifiedHttps(e, caFile);
    // Keeps libcurl from using signals for time-outs, which is unsafe when transfers run on a
    // worker thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, body included, not just the connection; zero would mean no limit.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Receiver::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &receiver);

    const CURLcode code = curl_easy_perform(e);
    Result result;
    result.stopped = receiver.stopped;
    // Both conditions count: a write error without the flag still throws.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && receiver.stopped)) {
        // The buffer starts zeroed, so an empty one selects libcurl's generic text.
        throw DesktopUpdater::TransportError(errorText[0] ? errorText : curl_easy_strerror(code));
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the handle and must be copied before cleanup.
    if (effective) result.effectiveURL = effective;
    return result;
}

}  // namespace moravel::desktop
