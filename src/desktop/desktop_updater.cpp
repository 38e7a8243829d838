/*
 * Looks for a newer release, downloads it and has it opened. check() starts a worker thread whose
 * runCheck() fetches a JSON record, validates its fields, compares it with the running program and
 * the system, and stores the file once its size and SHA-256 match. The worker changes none of the
 * observable state: it posts an Outcome to the main thread, where finish() opens the file and sets
 * the message and flags. Errors inside the check travel as exceptions and become the outcome's
 * message. Only one check runs at a time.
 */
#include "desktop/desktop_updater.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "desktop/https_fetch.h"
#include "platform/paths.h"
#include "runtime/main_executor.h"

#ifndef MORAVEL_DESKTOP_VERSION
// Used when the build defines no version. "Unknown" is not a dotted number, so a check then ends
// with the localVersion error before anything is fetched; the same goes for the build below.
#define MORAVEL_DESKTOP_VERSION "Unknown"
#endif
#ifndef MORAVEL_DESKTOP_BUILD
#define MORAVEL_DESKTOP_BUILD "Unknown"
#endif
#ifndef MORAVEL_DOWNLOAD_HOST
#define MORAVEL_DOWNLOAD_HOST "downloads.moravel.app"
#endif

namespace moravel::desktop {
namespace {

namespace fs = std::filesystem;
using Code = DesktopUpdater::UpdateError::Code;

const char* describe(Code code) {
    switch (code) {
        case Code::invalidRelease:
            return "The release information is unavailable or invalid. No download was opened.";
        case Code::browser:
            return "The desktop could not open the downloaded release.";
        case Code::localVersion:
            return "The version of this installation is unreadable, so it cannot be compared with a "
                   "release.";
    }
    return "";
}

// The one way out for a record or file that breaks a rule: the user sees the same text whichever
// rule it was.
[[noreturn]] void invalid() {
    throw DesktopUpdater::UpdateError(Code::invalidRelease);
}

// Unlike std::isdigit this is defined for negative char values, so the bytes of non-ASCII text
// simply count as no digits.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign, then decimal digits only, within 64 bits.
std::optional<std::int64_t> signedInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!isDigit(c)) return std::nullopt;
    // std::from_chars accepts '-' but not '+', so the sign is removed and only a minus is put
    // back: "+42" is parsed as "42" and "-42" as itself. Parsing the minus along with the digits
    // also lets the lowest 64-bit value through.
    const std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// "https://host[:port]" of a URL, and its host alone.
struct Authority {
    std::string origin;
    std::string host;
};

std::optional<Authority> authorityOf(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return std::nullopt;
    const auto rest = url.substr(scheme.size());
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    return Authority{std::string(scheme) + std::string(authority),
                     std::string(authority.substr(0, authority.find(':')))};
}

// The download link names the download server, no port, user, query or fragment, and the
// release's own folder.
bool downloadURLFollowsRule(const DesktopUpdater::Release& release, const std::string& serverHost) {
    constexpr std::string_view scheme = "https://";
    std::string_view url = release.downloadURL;
    if (!url.starts_with(scheme)) return false;
    if (url.find_first_of("?#") != std::string_view::npos) return false;
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) return false;
    if (url.substr(0, slash) != serverHost) return false;  // also refuses a port or user part
    // For version 1.2.0 and build 45 the path must be "/desktop/releases/1.2.0-45/" followed by
    // the release file name. The comparison is exact, so extra segments or ".." do not pass.
    const std::string expected = "/desktop/releases/" + release.version + "-" +
                                 std::to_string(release.build) + "/" +
                                 std::string(DesktopUpdater::releaseFileName);
    return url.substr(slash) == expected;
}

template <typename T>
T required(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        throw DesktopUpdater::DecodingError(std::string("The release record has no \"") + key + "\".");
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string())
            throw DesktopUpdater::DecodingError(std::string("The release record's \"") + key +
                                                "\" is not a text.");
        return found->template get<std::string>();
    } else {
        // The JSON library keeps non-negative integers as unsigned, so a value such as
        // 9223372036854775808 has to be refused here, before reading it as signed would change it.
        // A number written as 1.0 is not an integer and is refused too.
        const bool fits = found->is_number_integer() &&
                          (!found->is_number_unsigned() ||
                           found->template get<std::uint64_t>() <=
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!fits)
            throw DesktopUpdater::DecodingError(std::string("The release record's \"") + key +
                                                "\" is not a 64-bit integer.");
        return found->template get<std::int64_t>();
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool sameDigest(const unsigned char* digest, std::string_view hex) {
    if (hex.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        // Two digits make one byte: "3f" gives 3 << 4 | 15 = 63. A character that is no hex digit
        // yields -1, which makes the whole value negative, so it equals no byte.
        if ((hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1])) != digest[i]) return false;
    }
    return true;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// What the worker hands to the main thread. toOpen is set only once a checked file is in place,
// and release is filled along with it.
struct DesktopUpdater::Outcome {
    std::optional<std::string> message;
    bool failed = false;
    std::optional<fs::path> toOpen;
    Release release;
};

DesktopUpdater::UpdateError::UpdateError(Code code) : std::runtime_error(describe(code)), code(code) {}

// self_ is a shared cell that points to this object. A posted result holds the cell and not the
// updater, so it can outlive the updater and find null there.
DesktopUpdater::DesktopUpdater(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<DesktopUpdater*>(this)) {
    if (!env_.bundleVersion) env_.bundleVersion = builtInVersion;
    if (!env_.bundleBuild) env_.bundleBuild = builtInBuild;
    if (!env_.systemVersion) env_.systemVersion = runningSystemVersion;
}

DesktopUpdater::~DesktopUpdater() {
    *self_ = nullptr;
    // The worker uses this object inside runCheck(), so destruction waits until a running fetch or
    // download has ended. A result it posted by then finds the cleared cell and does nothing.
    if (worker_.joinable()) worker_.join();
}

std::string DesktopUpdater::defaultLatestURL() {
    static const std::string url = std::string("https://") + MORAVEL_DOWNLOAD_HOST + "/desktop/latest.json";
    return url;
}
std::string DesktopUpdater::builtInVersion() {
    return MORAVEL_DESKTOP_VERSION;
}
std::string DesktopUpdater::builtInBuild() {
    return MORAVEL_DESKTOP_BUILD;
}

std::string DesktopUpdater::runningArchitecture() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    const std::string machine = name.machine;
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    return machine;
}

// Returns the running glibc version filled up to three numbers, so "2.39" becomes 2, 39, 0.
std::optional<DesktopUpdater::Components> DesktopUpdater::runningSystemVersion() {
    auto components = versionComponents(gnu_get_libc_version());
    if (components) components->resize(3, 0);
    return components;
}

// Called on the main thread, like finish(), since both change the observable state without a lock.
// A call during a running check is ignored.
void DesktopUpdater::check() {
    if (checking_) return;
    setChecking(true);
    setFailed(false);
    setMessage("Checking for updates…");
    // Needed even so: assigning to a std::thread that is still joinable ends the program.
    if (worker_.joinable()) worker_.join();  // the last check's thread, already done
    worker_ = std::thread([this, self = self_, main = env_.main] {
        Outcome outcome = runCheck();
        main->post([self, outcome = std::move(outcome)]() mutable {
            // Runs on the main thread, where the updater is also destroyed, so the cell cannot be
            // cleared between the test and the call.
            if (*self) (*self)->finish(std::move(outcome));
        });
    });
}

// Runs on the worker thread and only reads env_. Whatever is derived from std::exception becomes a
// failed outcome, so such an error does not leave the thread function, which would end the
// program.
DesktopUpdater::Outcome DesktopUpdater::runCheck() const {
    Outcome outcome;
    try {
        const std::string appVersion = env_.bundleVersion();
        const std::string appBuildText = env_.bundleBuild();
        const auto appComponents = versionComponents(appVersion);
        const auto appBuild = signedInteger(appBuildText);
        // An unreadable local version ends the check before any network access.
        if (!appComponents || !appBuild) throw UpdateError(Code::localVersion);

        const Release release = fetchRelease();
        const auto releaseComponents = versionComponents(release.version);
        // The parsed version holds only digits and dots, which the later steps rely on when they
        // build the link's path and a folder name from its text.
        if (!releaseComponents) invalid();
        const auto minimum = versionComponents(release.minimumSystemVersion);
        if (!minimum) invalid();
        if (release.build < 1) invalid();
        if (release.architecture != env_.machineArchitecture) invalid();
        if (release.bytes < 1) invalid();
        if (release.sha256.size() != 64 || containsNonHex(release.sha256)) invalid();
        if (!parseDate(release.publishedAt)) invalid();
        const auto server = authorityOf(env_.latestURL);
        if (!server || !downloadURLFollowsRule(release, server->host)) invalid();

        // A release is offered only if its version is not older and its build is higher. Against
        // 1.2.0 build 45, release 1.2.0 build 46 is offered, while 1.3.0 build 45 and 1.1.9 build
        // 50 both count as up to date.
        if (isOlder(*releaseComponents, *appComponents) || *appBuild >= release.build) {
            outcome.message = "You're up to date (" + appVersion + ", build " + appBuildText + ").";
            return outcome;
        }
        const auto system = env_.systemVersion();
        // With glibc 2.35 and a minimum of 2.38 the user gets a message, not a failure. If the
        // system's version cannot be read, the requirement is skipped.
        if (system && isOlder(*system, *minimum)) {
            outcome.message = "Version " + release.version + " requires a Linux system with glibc " +
                              release.minimumSystemVersion + " or later.";
            return outcome;
        }
        outcome.toOpen = downloadRelease(release);
        outcome.release = release;
    } catch (const std::exception& error) {
        outcome.failed = true;
        outcome.message = std::string("Could not check for updates: ") + error.what();
    }
    return outcome;
}

DesktopUpdater::Release DesktopUpdater::fetchRelease() const {
    std::string body;
    bool tooLarge = false;
    const auto result =
        HttpsFetch{env_.latestURL, env_.caFile, env_.timeout}.run([&](const char* data, std::size_t size) {
            // Tested before appending, so the body held in memory stays within the limit. The flag
            // carries the reason out of the callback.
            if (body.size() + size > maximumRecordBytes) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
    // The effective address must still be the one asked for, so an answer reached through a
    // redirect is refused even with status 200.
    if (result.status != 200 || result.effectiveURL != env_.latestURL || tooLarge) invalid();
    return decodeRelease(body);
}

fs::path DesktopUpdater::downloadRelease(const Release& release) const {
    const auto server = authorityOf(env_.latestURL);
    const std::string path =
        release.downloadURL.substr(std::string_view("https://").size() + server->host.size());
    fs::path folder =
        env_.downloadFolder.empty() ? platform::dataDirectory() / "Updates" : env_.downloadFolder;
    folder /= release.version + "-" + std::to_string(release.build);
    platform::makePrivateDirectory(folder);
    const fs::path target = folder / releaseFileName;
    // Data goes into a ".partial" file first, so the final name appears only after every check has
    // passed.
    const fs::path partial = folder / (std::string(releaseFileName) + ".partial");
    // A file left by an interrupted download would make the exclusive open below fail.
    fs::remove(partial);
    // O_EXCL and O_NOFOLLOW make sure that a new file is written and not an existing one or the
    // target of a link; 0600 keeps it to the owner.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("open", partial, std::error_code(errno, std::system_category()));

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::int64_t received = 0;
    bool tooLarge = false;
    int writeError = 0;
    HttpsFetch::Result result;
    try {
        // The release is fetched from the record's own server, never from elsewhere.
        result = HttpsFetch{server->origin + path, env_.caFile, std::chrono::hours(1)}.run(
            [&](const char* data, std::size_t size) {
                // Tested before writing, so the file cannot outgrow the announced size: with 1000
                // bytes announced and 900 received, a chunk of 200 stops the download.
                if (received + static_cast<std::int64_t>(size) > release.bytes) {
                    tooLarge = true;
                    return false;
                }
                // write() may take only part of the chunk or be interrupted by a signal, so it
                // repeats until all of it is stored. A result of 0 may leave errno at 0, which is
                // then reported as EIO.
                for (std::size_t done = 0; done < size;) {
                    const ssize_t n = ::write(fd, data + done, size - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        writeError = errno ? errno : EIO;
                        return false;
                    }
                    done += static_cast<std::size_t>(n);
                }
                EVP_DigestUpdate(digest.get(), data, size);
                received += static_cast<std::int64_t>(size);
                return true;
            });
    } catch (...) {
        ::close(fd);
        // The partial file goes on every failure path; here the original exception is passed on
        // afterwards.
        fs::remove(partial);
        throw;
    }
    // The data is forced to disk before the rename, so a crash cannot leave the final name on a
    // file whose contents were lost.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLength = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &sumLength);
    // Comes before the checks of the release, because a full disk also leaves the file short and
    // would otherwise be reported as an invalid release.
    if (writeError || !synced) {
        fs::remove(partial);
        throw fs::filesystem_error("write", partial,
                                   std::error_code(writeError ? writeError : EIO, std::system_category()));
    }
    // A short transfer fails on the byte count and an altered one on the digest.
    if (result.status != 200 || tooLarge || received != release.bytes || !sameDigest(sum, release.sha256)) {
        fs::remove(partial);
        invalid();
    }
    // Both names are in the same folder, so the rename is one atomic step that replaces a file
    // from an earlier download.
    fs::rename(partial, target);
    return target;
}

void DesktopUpdater::finish(Outcome outcome) {
    if (outcome.toOpen) {
        // Without an open function, or when it returns false, the check counts as failed, although
        // the verified file stays in its folder.
        if (env_.open && env_.open(*outcome.toOpen)) {
            outcome.message = "Version " + outcome.release.version + " (" +
                              std::to_string(outcome.release.build) +
                              ") was downloaded, checked and opened. Quit Moravel Desktop and replace the "
                              "program with the new one; your downloads and pairings stay.";
        } else {
            outcome.failed = true;
            outcome.message = std::string("Could not check for updates: ") + describe(Code::browser);
        }
    }
    if (outcome.failed) setFailed(true);
    setMessage(std::move(outcome.message));
    // Comes last because it allows the next check(): by then the message and the failed flag are
    // final.
    setChecking(false);
}

// This setter and the two below call the observer only on a real change, so one check can trigger
// several redraws but no needless ones.
void DesktopUpdater::setChecking(bool value) {
    if (checking_ == value) return;
    checking_ = value;
    if (observer_) observer_();
}
void DesktopUpdater::setMessage(std::optional<std::string> value) {
    if (message_ == value) return;
    message_ = std::move(value);
    if (observer_) observer_();
}
void DesktopUpdater::setFailed(bool value) {
    if (failed_ == value) return;
    failed_ = value;
    if (observer_) observer_();
}

std::optional<DesktopUpdater::Components> DesktopUpdater::versionComponents(std::string_view text) {
    Components components;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty()) return std::nullopt;
        for (char c : piece)
            if (!isDigit(c)) return std::nullopt;
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
        components.push_back(value);
        if (components.size() > 3) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (components.size() < 2) return std::nullopt;
    return components;
}

// Compares number by number and not as text, so 1.9 is older than 1.10. Missing parts count as 0,
// which makes 1.2 and 1.2.0 equal.
bool DesktopUpdater::isOlder(const Components& a, const Components& b) {
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t x = i < a.size() ? a[i] : 0;
        const std::int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

// An empty text has no wrong character and returns false, so callers must test the length
// themselves.
bool DesktopUpdater::containsNonHex(std::string_view text) {
    for (char c : text)
        if (hexValue(c) < 0) return true;
    return false;
}

// Full date, "T", full time, optional fractional seconds, then "Z" or a ±hh:mm offset.
std::optional<DesktopUpdater::Date> DesktopUpdater::parseDate(std::string_view text) {
    std::size_t at = 0;
    // Reads exactly the given number of digits and moves on only if all are there. Four digits are
    // the most asked for, so the int cannot overflow.
    auto number = [&](std::size_t digits) -> std::optional<int> {
        if (at + digits > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (!isDigit(text[at + i])) return std::nullopt;
            value = value * 10 + (text[at + i] - '0');
        }
        at += digits;
        return value;
    };
    auto literal = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    const auto year = number(4);
    if (!year || !literal('-')) return std::nullopt;
    const auto month = number(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = number(2);
    if (!day || !literal('T')) return std::nullopt;
    const auto hour = number(2);
    if (!hour || !literal(':')) return std::nullopt;
    const auto minute = number(2);
    if (!minute || !literal(':')) return std::nullopt;
    const auto second = number(2);
    if (!second) return std::nullopt;
    // A fraction needs at least one digit; its value is skipped and does not reach the result.
    if (literal('.')) {
        const std::size_t first = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        if (at == first) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (!literal('Z')) {
        int sign = 0;
        if (literal('+'))
            sign = 1;
        else if (literal('-'))
            sign = -1;
        else
            return std::nullopt;
        const auto offsetHours = number(2);
        if (!offsetHours) return std::nullopt;
        // The result is ignored on purpose of the grammar here: the colon is optional, so "+0200"
        // reads like "+02:00".
        literal(':');
        const auto offsetMins = number(2);
        if (!offsetMins || *offsetHours > 23 || *offsetMins > 59) return std::nullopt;
        offsetMinutes = sign * (*offsetHours * 60 + *offsetMins);
    }
    if (at != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // Refuses days the calendar lacks, such as 30 February, and also hour 24 and the leap second
    // 60.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The offset is subtracted to reach UTC, and the minutes may go negative:
    // 2024-03-01T01:30:00+02:00 adds one hour and 30 - 120 = -90 minutes to 1 March, which gives
    // 23:30 on 29 February.
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) +
           std::chrono::minutes(*minute - offsetMinutes) + std::chrono::seconds(*second);
}

// Checks only that the fields exist and have the right type; their values are judged in
// runCheck(). Keys it does not know are ignored, and the first missing or mistyped field in this
// order is the one named in the error.
DesktopUpdater::Release DesktopUpdater::decodeRelease(std::string_view body) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        throw DecodingError("The release record is not valid JSON.");
    }
    if (!json.is_object()) throw DecodingError("The release record is not a JSON object.");
    Release release;
    release.version = required<std::string>(json, "version");
    release.build = required<std::int64_t>(json, "build");
    release.minimumSystemVersion = required<std::string>(json, "minimumSystemVersion");
    release.architecture = required<std::string>(json, "architecture");
    release.downloadURL = required<std::string>(json, "downloadURL");
    release.sha256 = required<std::string>(json, "sha256");
    release.bytes = required<std::int64_t>(json, "bytes");
    release.publishedAt = required<std::string>(json, "publishedAt");
    return release;
}

}  // namespace moravel::desktop
