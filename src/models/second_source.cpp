/*
 * Downloads one file, named by its SHA-256 digest, into a partial file with libcurl and resumes
 * where an earlier attempt stopped. download finds or creates the partial file, then hands it to a
 * PartialWriter, which sends one request per redirect hop. libcurl calls back into header, which
 * decides whether an answer counts, and append, which writes the body. Callbacks store a failure
 * in failure_, and transfer throws it once libcurl has returned. A returned path means that the
 * size matches; the content is not hashed here.
 */
#include "models/second_source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "models/model_storage_error.h"
#include "models/verified_https.h"
#include "platform/settings.h"
#include "runtime/cancellation.h"

namespace moravel::models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultAppToken = "f7aaa56c6e4eb8a6a18ab09be407057e4664578c1c97aaf76039a59fa2a992f8";
constexpr const char* kCreateFailed = "Could not create the download file.";
constexpr const char* kTimedOut = "The request timed out.";
constexpr const char* kNotStarted = "The download could not be started.";
constexpr const char* kRedirectNotHttps = "The download server redirected to an address that is not HTTPS.";
constexpr const char* kTooManyRedirects = "The download server redirected too many times.";
// The model hub answers with one redirect to its content server; a few more leave room for
// mirrors without letting a server bounce a download around forever.
constexpr int kMaxRedirects = 5;
// Larger receive buffers cut the number of callbacks and writes for multi-gigabyte files.
constexpr long kReceiveBuffer = 512 * 1024;
// Upper bound of one wait, so cancellation, silence and progress are looked at about ten times a
// second even when no data arrives.
constexpr auto kLoopWake = std::chrono::milliseconds(100);

// Upper-case digits are refused, so a digest has a single spelling as file name and as request.
bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The error number is a parameter because calls made before the throw, such as close, may change
// errno.
[[noreturn]] void throwSystem(const char* operation, const fs::path& path, int error) {
    throw fs::filesystem_error(operation, path, std::error_code(error, std::system_category()));
}

// The casts matter: std::tolower is undefined for negative values, which a plain char may hold.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Header lines arrive with their line ending, so the blank line that closes a header becomes
    // empty here.
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// These deleters let unique_ptr release libcurl objects on every way out, including a throw.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// "scheme://host:port" of an absolute URL, lower case with the scheme's default port filled
// in; nothing when it does not parse.
std::optional<std::string> originOf(const std::string& url) {
    std::unique_ptr<CURLU, URLDeleter> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string origin;
    for (const auto& [part, separator] : {std::pair{CURLUPART_SCHEME, "://"}, std::pair{CURLUPART_HOST, ":"},
                                          std::pair{CURLUPART_PORT, ""}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
        origin += text;
        origin += separator;
        curl_free(text);
    }
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

// Other 3xx codes, such as 304, are not followed; accept refuses them as an HTTP error.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status code of an HTTP status line ("HTTP/1.1 206 Partial Content", "HTTP/2 200"), or 0.
long statusOf(std::string_view line) {
    const auto space = line.find(' ');
    // Three characters must follow the space: "HTTP/2 200" has it at index 6 and is exactly 10
    // long.
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

}  // namespace

// Receives one attempt's response into the partial file, following the server's redirects
// hop by hop. Every callback and every progress report runs on the one thread that drives
// the transfer, so its counters need no lock.
class PartialWriter {
public:
    // The count starts at the resume position, so progress and the size check cover the earlier
    // bytes too.
    PartialWriter(const fs::path& partial, std::int64_t offset, std::int64_t expectedBytes)
        : offset_(offset), expectedBytes_(expectedBytes), bytesOnDisk_(offset) {
        // There is no O_CREAT, so the file must exist already; download sees to that. O_NOFOLLOW
        // makes the open fail when the name is a symbolic link, so nothing is written through it.
        fd_ = ::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) throwSystem("open", partial, errno);
        // Bytes beyond the resume position, if any, are dropped.
        if (::ftruncate(fd_, offset) != 0) {
            // errno is saved before close can change it. The descriptor is closed here because a
            // destructor does not run for an object whose constructor throws.
            const int error = errno;
            ::close(fd_);
            throwSystem("truncate", partial, error);
        }
    }
    ~PartialWriter() { ::close(fd_); }
    PartialWriter(const PartialWriter&) = delete;
    PartialWriter& operator=(const PartialWriter&) = delete;

    std::int64_t bytesOnDisk() const { return bytesOnDisk_; }

    // Good for one run per writer, since offset_ and failure_ are not reset. A normal return means
    // that the last answer was accepted, not that the file is complete; download compares the size
    // afterwards.
    void run(const SecondSource::Options& options, const std::string& url,
             const SecondSource::Progress& progress, const runtime::CancellationFlag* cancel) {
        ensureCurl();
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!easy || !multi) throw ModelStorageError::network(kNotStarted);

        char errorText[CURL_ERROR_SIZE] = {};
        CURL* e = easy.get();
        useVerifiedHttps(e, options.caFile);
        // Keeps libcurl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Limits only the connection phase; transfer applies the same period to silence.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
        // Behind a proxy (libcurl takes it from https_proxy and no_proxy) the tunnel's own
        // "200 Connection established" must never be taken for the server's answer.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &PartialWriter::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &PartialWriter::onData);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        easy_ = e;

        // Redirects are followed here rather than by libcurl so that each hop is checked and
        // the app token only ever goes to the server it belongs to, not to a content server.
        const std::optional<std::string> home = originOf(url);
        std::string target = url;
        // Due at once, so the first loop pass reports. It is set outside the redirect loop, so the
        // interval carries on across hops.
        nextReport_ = Clock::now();
        // Counts the redirects already followed: five are allowed, making at most six requests,
        // and a sixth redirect throws.
        for (int redirects = 0;; ++redirects) {
            std::unique_ptr<curl_slist, ListDeleter> headers;
            auto addHeader = [&](const std::string& line) {
                // On failure libcurl returns null and leaves the old list alone, so headers still
                // owns it. On success the result contains the old nodes, which is why the old
                // pointer is released rather than freed.
                curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
                if (!grown) throw ModelStorageError::network(kNotStarted);
                headers.release();
                headers.reset(grown);
            };
            // The comparison includes the port, so a redirect to another port of the same host
            // goes out without the token.
            if (redirects == 0 || (home && originOf(target) == home))
                addHeader("X-Moravel-App: " + options.appToken);
            // An offset of 1000 asks for "bytes=1000-", everything after the first 1000 bytes. It
            // is repeated on each hop because the server at the end of the chain has to honour it.
            if (offset_ > 0) addHeader("Range: bytes=" + std::to_string(offset_) + "-");
            curl_easy_setopt(e, CURLOPT_URL, target.c_str());
            // libcurl keeps only the pointer, so the list must live until transfer returns;
            // headers therefore spans the whole loop pass.
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
            // Cleared so that text from an earlier hop is not reported for this one.
            errorText[0] = '\0';
            transfer(multi.get(), options, progress, cancel, errorText);
            if (!redirect_) break;

            char* next = nullptr;
            // libcurl resolves a relative target against the current URL. The string belongs to
            // the handle, so it is copied into target before the next request.
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
            const auto nextOrigin = next ? originOf(next) : std::nullopt;
            if (!nextOrigin || !nextOrigin->starts_with("https://"))
                throw ModelStorageError::network(kRedirectNotHttps);
            if (redirects == kMaxRedirects) throw ModelStorageError::network(kTooManyRedirects);
            target = next;
        }
        easy_ = nullptr;
        (void)::fdatasync(fd_);
    }

private:
    // libcurl takes plain function pointers, so the object travels as self. Returning 0 for a
    // non-empty piece makes libcurl abort the transfer.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<PartialWriter*>(self)->header(std::string_view(data, size * count)) ? size * count
                                                                                               : 0;
    }
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<PartialWriter*>(self)->append(data, size * count) ? size * count : 0;
    }

    // One request to the current URL, to its end; throws what stopped it. Afterwards
    // `redirect_` tells whether the answer sends the download elsewhere.
    void transfer(CURLM* multi, const SecondSource::Options& options, const SecondSource::Progress& progress,
                  const runtime::CancellationFlag* cancel, const char* errorText) {
        // Describes one response and is cleared per hop; failure_, bytesOnDisk_ and nextReport_
        // carry over.
        status_ = 0;
        accepted_ = false;
        redirect_ = false;
        curl_multi_add_handle(multi, easy_);
        lastActivity_ = Clock::now();
        bool cancelled = false;
        bool timedOut = false;
        for (;;) {
            if (cancel && cancel->isCancelled()) {
                cancelled = true;
                break;
            }
            const auto now = Clock::now();
            // Measures silence since the last header line or body piece, not total time, so a
            // large file may take as long as it needs while data keeps coming.
            if (now - lastActivity_ >= options.timeout) {
                timedOut = true;
                break;
            }
            if (progress && now >= nextReport_) {
                progress(bytesOnDisk_);
                nextReport_ = now + options.progressInterval;
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running == 0) break;
            // The shortest of the three periods wins. One millisecond is added below because the
            // conversion rounds down: an interval under 1 ms would otherwise give 0 and make the
            // loop spin.
            const auto wait =
                std::min<Clock::duration>({kLoopWake, options.progressInterval, options.timeout});
            curl_multi_poll(
                multi, nullptr, 0,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1,
                nullptr);
        }

        CURLcode result = CURLE_OK;
        int queued = 0;
        // Must come before the handle is removed, since removal invalidates the messages. After a
        // cancel or a silence timeout there may be no message and result stays CURLE_OK, so those
        // flags are tested separately.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        // Ends a transfer still under way and leaves the handle free to be added again for the
        // next hop.
        curl_multi_remove_handle(multi, easy_);

        // A failure seen by a callback wins over the transfer's own error (the abort it caused).
        if (failure_) std::rethrow_exception(failure_);
        if (cancelled) throw runtime::CancellationError();
        // The silence timer and libcurl's own connection timeout give the same message.
        if (timedOut || result == CURLE_OPERATION_TIMEDOUT) throw ModelStorageError::network(kTimedOut);
        if (result != CURLE_OK)
            throw ModelStorageError::network(*errorText ? std::string(errorText)
                                                        : curl_easy_strerror(result));
        // An answer that ended before its header did (or a redirect without a target).
        if (!accepted_ && !redirect_) throw ModelStorageError::httpStatus(status_ > 0 ? status_ : -1);
    }

    // Each response's status line starts its header; only the answer after the last redirect
    // and any interim answers is accepted or refused, at its blank line.
    bool header(std::string_view line) {
        lastActivity_ = Clock::now();
        // One request can bring several headers, for instance an interim answer before the real
        // one, so nothing from the previous header may remain.
        if (line.starts_with("HTTP/")) {
            status_ = statusOf(line);
            accepted_ = false;
            redirect_ = false;
            location_ = false;
            contentRange_.reset();
            return true;
        }
        if (trimmed(line).empty()) {
            if (accepted_) return true;  // the end of trailers after a chunked body
            if (status_ >= 100 && status_ < 200) return true;  // an interim answer; the real one follows
            // A 302 without a target falls through to accept, which fails it as HTTP 302.
            if (isRedirect(status_) && location_) {
                redirect_ = true;
                return true;
            }
            accepted_ = accept(status_);
            return accepted_;
        }
        constexpr std::string_view kContentRange = "content-range:";
        constexpr std::string_view kLocation = "location:";
        if (startsWithNoCase(line, kContentRange))
            contentRange_ = std::string(trimmed(line.substr(kContentRange.size())));
        else if (startsWithNoCase(line, kLocation) && !trimmed(line.substr(kLocation.size())).empty())
            location_ = true;
        return true;
    }

    // Keeps the first failure, the cause of the abort. It is stored rather than thrown because a
    // C++ exception must not pass through libcurl's C code.
    void fail(ModelStorageError error) {
        if (!failure_) failure_ = std::make_exception_ptr(std::move(error));
    }

    // Judges the final status. Each refusal records its failure before returning false, so
    // transfer has the precise error to throw.
    bool accept(long status) {
        switch (status) {
            case 200:
                // The whole file comes back: start the partial file again.
                if (::ftruncate(fd_, 0) != 0) {
                    fail(ModelStorageError::installFailed(std::strerror(errno)));
                    return false;
                }
                // Writing starts over at byte 0, so progress may drop below what was reported
                // before.
                bytesOnDisk_ = 0;
                return true;
            case 206: {
                // A part is taken only if it starts exactly at the resume position. When resuming
                // at 1000, a start of 0 or a missing header would put the bytes in the wrong
                // place.
                const auto start =
                    contentRange_ ? SecondSource::contentRangeStart(*contentRange_) : std::nullopt;
                if (start && *start == offset_) return true;
                fail(ModelStorageError::httpStatus(206));
                return false;
            }
            case 404:
                fail(ModelStorageError::notOnSecondSource());
                return false;
            case 416:
                // The next attempt starts from the beginning.
                (void)::ftruncate(fd_, 0);
                bytesOnDisk_ = 0;
                fail(ModelStorageError::httpStatus(416));
                return false;
            default:
                fail(ModelStorageError::httpStatus(status > 0 ? status : -1));
                return false;
        }
    }

    bool append(const char* data, std::size_t length) {
        lastActivity_ = Clock::now();
        if (failure_) return false;
        if (redirect_) return true;  // a redirect's own body is dropped
        if (!accepted_) {
            fail(ModelStorageError::httpStatus(status_ > 0 ? status_ : -1));
            return false;
        }
        // Checked before writing: with 900 of 1000 bytes on disk, a piece of 200 makes 1100 and
        // fails, and the file stays at 900.
        const std::int64_t total = bytesOnDisk_ + static_cast<std::int64_t>(length);
        if (total > expectedBytes_) {
            // Nothing beyond the expected size ever reaches the disk.
            fail(ModelStorageError::sizeMismatch(total, expectedBytes_));
            return false;
        }
        std::size_t written = 0;
        // pwrite may store only part of the piece, so the rest is retried from where it stopped.
        // Positions are explicit because ftruncate does not move the descriptor's own position;
        // resetting bytesOnDisk_ is enough to start over.
        while (written < length) {
            const ssize_t n =
                ::pwrite(fd_, data + written, length - written, bytesOnDisk_ + static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A result of 0 does not set errno, so EIO stands in for it.
                fail(ModelStorageError::installFailed(std::strerror(n < 0 ? errno : EIO)));
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        bytesOnDisk_ = total;
        return true;
    }

    int fd_ = -1;
    const std::int64_t offset_;
    const std::int64_t expectedBytes_;
    // Both the position of the next write and the number reported as progress.
    std::int64_t bytesOnDisk_;
    std::exception_ptr failure_;
    // The response being received.
    long status_ = 0;
    bool accepted_ = false;
    bool redirect_ = false;
    // Only notes that a target was given; the address itself is read from libcurl.
    bool location_ = false;
    std::optional<std::string> contentRange_;
    CURL* easy_ = nullptr;
    Clock::time_point lastActivity_;
    Clock::time_point nextReport_;
};

const std::string& SecondSource::defaultBaseURL() {
    static const std::string url = "https://downloads.moravel.app/v1/";
    return url;
}

SecondSource::Options SecondSource::optionsFrom(const platform::Settings& settings) {
    Options options{defaultBaseURL(), kDefaultAppToken, std::nullopt};
    // A missing or empty address keeps the default. So does a token that is not exactly 64
    // lower-case hex digits, without any report.
    if (auto base = settings.string(baseURLSettingKey); base && !base->empty()) options.baseURL = *base;
    if (auto token = settings.string(appTokenSettingKey); token && isLowerHex(*token, 64))
        options.appToken = *token;
    return options;
}

SecondSource::SecondSource(Options options) : options_(std::move(options)) {}

// The name depends only on the digest and folder, so a later attempt finds what an earlier one
// left.
fs::path SecondSource::partialURL(const std::string& sha256, const fs::path& folder) {
    return folder / (".staging-" + sha256 + ".source2");
}

std::int64_t SecondSource::partialBytes(const std::string& sha256, const fs::path& folder) {
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link counts as 0 bytes, as do a missing file and
    // a directory.
    if (::lstat(partialURL(sha256, folder).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

std::optional<std::int64_t> SecondSource::contentRangeStart(std::string_view value) {
    constexpr std::string_view kPrefix = "bytes ";
    if (!value.starts_with(kPrefix)) return std::nullopt;
    value.remove_prefix(kPrefix.size());
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::int64_t start = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + digits, start);
    // Also catches a number too large for 64 bits.
    if (error != std::errc() || end != value.data() + digits) return std::nullopt;
    return start;
}

std::string SecondSource::requestURL(const std::string& sha256) const {
    std::string url = options_.baseURL;
    // A base with or without its final slash leads to the same request.
    if (url.empty() || url.back() != '/') url.push_back('/');
    return url + sha256;
}

// Returns the partial file once it has exactly expectedBytes; other outcomes throw. A partial file
// is generally left in place after a failure so that the next call can resume. progress may be
// empty and cancel may be null.
fs::path SecondSource::download(const std::string& sha256, std::int64_t expectedBytes, const fs::path& folder,
                                const Progress& progress, const runtime::CancellationFlag* cancel) const {
    // The digest names the partial file and the request: nothing else may stand there.
    if (!isLowerHex(sha256, 64) || expectedBytes < 0) throw ModelStorageError::installFailed(kCreateFailed);
    const fs::path partial = partialURL(sha256, folder);
    std::int64_t resume = partialBytes(sha256, folder);
    // A file longer than expected cannot be the start of the wanted one. If removing it fails, the
    // writer still cuts it to 0 bytes, because resume is 0.
    if (resume > expectedBytes) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        resume = 0;
    }
    struct stat info {};
    if (::lstat(partial.c_str(), &info) != 0) {
        // O_EXCL makes this fail if something has taken the name since the check above. Mode 0600
        // limits the file to its owner.
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw ModelStorageError::installFailed(kCreateFailed);
        ::close(fd);
    }
    if (progress) progress(resume);
    // A file that is already full is returned without a request.
    if (resume == expectedBytes) return partial;

    PartialWriter writer(partial, resume, expectedBytes);
    writer.run(options_, requestURL(sha256), progress, cancel);
    if (progress) progress(writer.bytesOnDisk());
    // Catches a body that ended without an error but too early, for example 900 bytes where 1000
    // were expected.
    if (writer.bytesOnDisk() != expectedBytes)
        throw ModelStorageError::sizeMismatch(writer.bytesOnDisk(), expectedBytes);
    return partial;
}

}  // namespace moravel::models
