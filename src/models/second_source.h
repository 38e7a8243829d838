#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace moravel::platform {
class Settings;
}
namespace moravel::runtime {
class CancellationFlag;
}

namespace moravel::models {

// Downloads one model file, named by its SHA-256, from the maker's download server into a
// partial file ".staging-<sha256>.source2" next to the file's final place, resuming from the
// partial file's size. It neither hashes nor renames: on success the partial file holds
// exactly the expected number of bytes. HTTPS only, peer and host verified at every hop; up to
// five redirects to HTTPS addresses are followed, and the app token goes only to the first
// server's origin. The standard proxy variables (https_proxy, no_proxy) are honoured.
class SecondSource {
public:
    struct Options {
        // The server's "/v1/" folder; the digest is appended.
        std::string baseURL;
        // Sent as "X-Moravel-App"; a secret of the application, never logged.
        std::string appToken;
        // Trust only this CA bundle instead of the system's store (tests).
        std::optional<std::filesystem::path> caFile;
        // A transfer that receives nothing for this long fails.
        std::chrono::milliseconds timeout{std::chrono::seconds(60)};
        std::chrono::milliseconds progressInterval{500};
    };

    // Setting keys that replace the built-in server address and app token.
    static constexpr std::string_view baseURLSettingKey = "SecondSourceBaseURL";
    static constexpr std::string_view appTokenSettingKey = "SecondSourceAppToken";

    static const std::string& defaultBaseURL();
    // The built-in options with any value the settings carry.
    static Options optionsFrom(const platform::Settings& settings);

    explicit SecondSource(Options options);

    using Progress = std::function<void(std::int64_t bytesOnDisk)>;

    // Returns the partial file once it holds exactly `expectedBytes` bytes. `progress` gets
    // the bytes on disk once before the transfer, every progress interval during it and once
    // at its end, on the calling thread. Blocks; stops with runtime::CancellationError soon
    // after `cancel` is set, keeping what was written. Throws ModelStorageError
    // (installFailed, notOnSecondSource, httpStatus, sizeMismatch, network: also a redirect to
    // a non-HTTPS address or a sixth redirect) or the file system's error when the partial
    // file cannot be opened.
    std::filesystem::path download(const std::string& sha256, std::int64_t expectedBytes,
                                   const std::filesystem::path& folder, const Progress& progress,
                                   const runtime::CancellationFlag* cancel = nullptr) const;

    static std::filesystem::path partialURL(const std::string& sha256, const std::filesystem::path& folder);
    // 0 when the partial file is absent or cannot be measured.
    static std::int64_t partialBytes(const std::string& sha256, const std::filesystem::path& folder);
    // The first byte position of a "Content-Range" value ("bytes 1000-4999/5000"), if readable.
    static std::optional<std::int64_t> contentRangeStart(std::string_view headerValue);

    // The base URL with the digest as last path component.
    std::string requestURL(const std::string& sha256) const;
    const Options& options() const { return options_; }

private:
    Options options_;
};

}  // namespace moravel::models
