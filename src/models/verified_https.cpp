/*
 * Prepares libcurl for verified HTTPS: process-wide initialisation once, then options on each
 * handle that limit protocol, certificates and TLS version.
 */
#include "models/verified_https.h"

#include <mutex>

namespace moravel::models {

void ensureCurl() {
    // Callers arriving during the first initialisation wait until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void useVerifiedHttps(CURL* easy, const std::optional<std::filesystem::path>& caFile) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Without a file the handle keeps its current trust store.
    if (caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
}

}  // namespace moravel::models
