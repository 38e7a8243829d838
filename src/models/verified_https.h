#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <optional>

namespace moravel::models {

// curl's global state, set up once whichever thread asks first.
void ensureCurl();

// Makes `easy` speak only HTTPS with the peer's certificate and name checked, TLS 1.2 or later,
// following no redirect; `caFile`, when given, is the only trusted authority.
void useVerifiedHttps(CURL* easy, const std::optional<std::filesystem::path>& caFile);

}  // namespace moravel::models
