#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace moravel::desktop {

// One HTTPS GET: https only, no redirects followed, peer and host verified, TLS 1.2 or
// later. The body goes to `sink` piece by piece; a sink that returns false stops the
// transfer without an error (`stopped` tells so).
struct HttpsFetch {
    std::string url;
    std::optional<std::filesystem::path> caFile;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};

    struct Result {
        long status = 0;
        std::string effectiveURL;
        bool stopped = false;
    };

    // Throws DesktopUpdater::TransportError with libcurl's description of a failure.
    Result run(const std::function<bool(const char* data, std::size_t size)>& sink) const;
};

}  // namespace moravel::desktop
