#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace moravel::runtime {
class MainExecutor;
}

namespace moravel::desktop {

// The update check behind "Check for Updates…": fetches the maker's release record, checks
// it strictly against this program and this machine, downloads the release, checks its size
// and SHA-256, and only then opens it. Nothing runs at start; a check runs only on request.
//
// State is read and written on the main executor; the network work runs on a thread of its
// own and hands its outcome back to the main executor.
class DesktopUpdater {
public:
    using Components = std::vector<std::int64_t>;
    using Date = std::chrono::system_clock::time_point;

    struct Release {
        std::string version;
        std::int64_t build = 0;
        std::string minimumSystemVersion;
        std::string architecture;
        std::string downloadURL;
        std::string sha256;
        std::int64_t bytes = 0;
        std::string publishedAt;
        friend bool operator==(const Release&, const Release&) = default;
    };

    class UpdateError : public std::runtime_error {
    public:
        enum class Code { invalidRelease, browser, localVersion };
        explicit UpdateError(Code code);
        Code code;
        std::string description() const { return what(); }
    };

    // A body that is not the record: bad JSON, a missing key, a value of the wrong type.
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // No network, a time-out, a TLS failure: libcurl's description.
    class TransportError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Environment {
        runtime::MainExecutor* main = nullptr;
        // The release record; the download server is this URL's host (and port).
        std::string latestURL = defaultLatestURL();
        // Trust only this CA bundle instead of the system's store (tests).
        std::optional<std::filesystem::path> caFile;
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};
        // This program's version and build; the built-in ones when empty.
        std::function<std::string()> bundleVersion;
        std::function<std::string()> bundleBuild;
        // This system's version (the C library's) and processor; the running ones when empty.
        std::function<std::optional<Components>()> systemVersion;
        std::string machineArchitecture = runningArchitecture();
        // Where verified releases are kept; dataDirectory()/"Updates" when empty.
        std::filesystem::path downloadFolder;
        // Opens a verified release with the desktop's default handler; runs on the main
        // executor; false when nothing opened it.
        std::function<bool(const std::filesystem::path&)> open;
    };

    static constexpr std::size_t maximumRecordBytes = 65'536;
    static constexpr std::string_view releaseFileName = "Moravel-Desktop.tar.gz";

    explicit DesktopUpdater(Environment environment);
    ~DesktopUpdater();
    DesktopUpdater(const DesktopUpdater&) = delete;
    DesktopUpdater& operator=(const DesktopUpdater&) = delete;

    // Starts a check unless one runs; returns before it ends.
    void check();

    bool checking() const { return checking_; }
    const std::optional<std::string>& message() const { return message_; }
    bool failed() const { return failed_; }
    // Hears each change of checking, message or failed (never an equal assignment).
    void observe(std::function<void()> observer) { observer_ = std::move(observer); }

    // --- the record's rules ---
    static std::optional<Components> versionComponents(std::string_view text);
    static bool isOlder(const Components& a, const Components& b);
    static std::optional<Date> parseDate(std::string_view text);
    static bool containsNonHex(std::string_view text);
    // Throws DecodingError.
    static Release decodeRelease(std::string_view body);

    static std::string defaultLatestURL();
    static std::string builtInVersion();
    static std::string builtInBuild();
    // The machine's processor as releases name it: "x86_64", "arm64", else uname's name.
    static std::string runningArchitecture();
    // The GNU C library's version as numbers, which decides whether a release runs here.
    static std::optional<Components> runningSystemVersion();

    // Blocking; throw TransportError, DecodingError or UpdateError.
    Release fetchRelease() const;

private:
    struct Outcome;
    Outcome runCheck() const;
    std::filesystem::path downloadRelease(const Release& release) const;
    void finish(Outcome outcome);
    void setChecking(bool value);
    void setMessage(std::optional<std::string> value);
    void setFailed(bool value);

    Environment env_;
    bool checking_ = false;
    std::optional<std::string> message_;
    bool failed_ = false;
    std::function<void()> observer_;
    std::thread worker_;
    // Outlives the updater in posted work; cleared when the updater goes.
    std::shared_ptr<DesktopUpdater*> self_;
};

}  // namespace moravel::desktop
