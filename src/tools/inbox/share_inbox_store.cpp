/*
 * Keeps shared items on disk as one folder per record, named by the record's upper-case UUID and
 * holding record.json beside the item files. Saving checks the payloads in memory, writes them
 * into a staging folder and renames that into place, so a record name appears only when its files
 * are complete. Reading opens the root, the record folder and the file in turn, each relative to
 * the descriptor before it and without following links, then parses and validates the record. Item
 * reads load the record again and compare it with the caller's item before opening the item's
 * file. No descriptor outlives a call; each one walks to the root afresh.
 */
#include "tools/inbox/share_inbox_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include "assistant/json_value.h"
#include "assistant/utf8_text.h"
#include "platform/paths.h"

namespace moravel::tools {

namespace fs = std::filesystem;

namespace {

// Caps the read of record.json in loadRecord; a larger file is reported as itemTooLarge, not as
// corruptRecord.
constexpr std::int64_t recordFileLimit = 65'536;
constexpr std::string_view recordFileName = "record.json";
// A name with this prefix is no UUID, so recordIDsIn passes over folders that are still being
// written or were left behind.
constexpr std::string_view stagingPrefix = ".staging-";

// Sole owner of a file descriptor, with -1 for none. A move leaves -1 in the source, so a
// descriptor is closed once, and declaring the moves also rules out copies.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this test a self-move would close the descriptor and leave the object holding
        // -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership without closing, for when something else has taken the descriptor over.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        // An invalid descriptor makes no close call, so the errno of a failed open survives moving
        // and destroying its result. openRootFolder relies on this when it reads errno after an
        // assignment.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

std::string errorText(int error) {
    return std::generic_category().message(error);
}

ShareInboxError failure(ShareInboxError::Case which) {
    return ShareInboxError(which);
}

std::string inQuotes(std::string_view name) {
    return "\u201C" + std::string(name) + "\u201D";
}

// A folder entry opened as a folder, never through a link. Sets errno and returns an invalid
// descriptor on failure.
Descriptor openFolderAt(int parent, const std::string& name) {
    return Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opening a link with both O_NOFOLLOW and O_DIRECTORY may be reported as either error, so the two
// are treated alike.
bool isLinkOrWrongType(int error) {
    return error == ELOOP || error == ENOTDIR;
}

enum class MissingRoot { absent, create };

// Walks `path` from "/" one component at a time, never following a link. Returns an invalid
// descriptor when a component is missing (MissingRoot::absent); creates the missing ones
// otherwise. A link or non-folder on the way is `unsafePath`.
Descriptor openRootFolder(const fs::path& path, MissingRoot missing, ShareInboxFiles& files) {
    Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) throw std::system_error(errno, std::generic_category(), "open /");
    for (const auto& component : path.relative_path()) {
        const std::string name = component.string();
        // A trailing slash shows up in the iteration as an empty last component.
        if (name.empty() || name == ".") continue;
        Descriptor next = openFolderAt(current.get(), name);
        if (!next && errno == ENOENT && missing == MissingRoot::create) {
            const int error = files.makeFolder(current.get(), name);
            // EEXIST means someone else made the entry between the open and this call. It is
            // accepted, but the reopening below still refuses it if it is a link or not a folder.
            if (error != 0 && error != EEXIST) throw ShareInboxError::writeFailed(errorText(error));
            next = openFolderAt(current.get(), name);
        }
        if (!next) {
            const int error = errno;
            if (error == ENOENT && missing == MissingRoot::absent) return {};
            if (isLinkOrWrongType(error)) throw failure(ShareInboxError::Case::unsafePath);
            // The same failure, such as a folder without read permission, is a ShareInboxError
            // while saving but a std::system_error on the reading paths.
            if (missing == MissingRoot::create) throw ShareInboxError::writeFailed(errorText(error));
            throw std::system_error(error, std::generic_category(), "open " + path.string());
        }
        // The assignment closes the parent, so the number of open descriptors does not grow with
        // the depth of the path.
        current = std::move(next);
    }
    return current;
}

// The names in an open folder, in listing order, without "." and "..".
std::vector<std::string> folderNames(int folder) {
    // Opened anew through "." because closedir closes the descriptor it was given, and a duplicate
    // would share its read position with the caller's. The caller's folder stays open and can be
    // listed again.
    Descriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) throw std::system_error(errno, std::generic_category(), "list folder");
    DIR* listing = ::fdopendir(own.get());
    if (!listing) throw std::system_error(errno, std::generic_category(), "list folder");
    (void)own.release();  // the listing owns it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Saved first, since closedir may change errno.
    const int error = errno;
    ::closedir(listing);
    if (error != 0) throw std::system_error(error, std::generic_category(), "list folder");
    return names;
}

// The names that are a UUID in its upper-case form; staging folders and the rest are skipped.
std::vector<platform::UUID> recordIDsIn(int root) {
    std::vector<platform::UUID> ids;
    for (const auto& name : folderNames(root)) {
        const auto id = platform::UUID::parse(name);
        // A name that parses but is not the canonical text is skipped, because openRecordFolder
        // looks only for the upper-case form and could not find it by its id.
        if (id && id->uuidString() == name) ids.push_back(*id);
    }
    return ids;
}

// Removes everything inside an open folder without following links; 0 or an errno value.
int removeContents(int folder) {
    std::vector<std::string> names;
    try {
        // The names are gathered before the first removal, so deleting does not disturb a listing
        // in progress.
        names = folderNames(folder);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    for (const auto& name : names) {
        struct stat status {};
        // A link to a folder is seen as a link here, so it takes the plain unlink below and its
        // target stays untouched.
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISDIR(status.st_mode)) {
            Descriptor inner = openFolderAt(folder, name);
            if (!inner) return errno;
            // The contents go first, as AT_REMOVEDIR removes only an empty folder. The first error
            // ends the work, and what was removed by then stays removed.
            if (const int error = removeContents(inner.get())) return error;
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return errno;
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            return errno;
        }
    }
    return 0;
}

// The record folder named by `id` inside the root.
Descriptor openRecordFolder(int root, const platform::UUID& id) {
    Descriptor folder = openFolderAt(root, id.uuidString());
    if (!folder) {
        if (errno == ENOENT) throw failure(ShareInboxError::Case::notFound);
        // Not only a link or a wrong type ends here: other failures, such as missing permission,
        // are reported as unsafePath too.
        throw failure(ShareInboxError::Case::unsafePath);
    }
    return folder;
}

// A regular file inside an open folder, never through a link (a dangling link included).
Descriptor openItemFile(int folder, const std::string& name) {
    // The name can come from a stored record, so its pattern is checked before it is used as a
    // path. No accepted name contains a slash, which keeps the open inside this folder.
    if (!ShareInboxStore::isSafeItemFileName(name)) throw failure(ShareInboxError::Case::unsafePath);
    // Non-blocking, so that a planted FIFO cannot hold the open.
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) throw failure(ShareInboxError::Case::notFound);
        throw failure(ShareInboxError::Case::unsafePath);
    }
    struct stat status {};
    // Asking the open descriptor and not the name means that the file checked is the file later
    // read, even if the entry is replaced in between. Folders, devices and FIFOs end here.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw failure(ShareInboxError::Case::unsafePath);
    return file;
}

// At most `maximum` bytes of an open file; more is `itemTooLarge` naming the file. A failing
// read counts as no bytes.
std::vector<std::uint8_t> readLimited(int file, std::int64_t maximum, const std::string& name) {
    // One byte beyond the maximum is asked for so that excess can be noticed: with a maximum of
    // 400, reading 401 bytes proves the file too large without reading the rest.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(maximum, 0)) + 1;
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    // The reported size only guides the reservation, capped at the wanted amount; the loop below
    // decides how much is read.
    if (::fstat(file, &status) == 0 && status.st_size > 0)
        bytes.reserve(std::min(wanted, static_cast<std::size_t>(status.st_size)));
    std::uint8_t buffer[65'536];
    while (bytes.size() < wanted) {
        const std::size_t ask = std::min(sizeof buffer, wanted - bytes.size());
        const ssize_t got = ::read(file, buffer, ask);
        // A read interrupted by a signal has taken nothing and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (static_cast<std::int64_t>(bytes.size()) > maximum) throw ShareInboxError::itemTooLarge(name);
    return bytes;
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // U8_NEXT counts in 32-bit signed offsets, so longer text is refused before the narrowed
    // length is used.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 scalar;
        U8_NEXT(bytes, offset, length, scalar);
        // U8_NEXT yields a negative scalar for an ill-formed sequence.
        if (scalar < 0) return false;
    }
    return true;
}

// Web links ------------------------------------------------------------------------------

bool isURLCharacter(char c) {
    // Ranges are spelled out so that the locale has no say and bytes above 127 fail; an accented
    // letter in a link must already be percent-encoded.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return others.find(c) != std::string_view::npos;
}

// The parts are views, so the text that was split must outlive them. An optional tells a missing
// part from an empty one: "a?" has an empty query and keeps its question mark when joined again.
struct URLParts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

URLParts splitURL(std::string_view text) {
    URLParts parts;
    // The fragment is cut off first and the query next, because either may contain the characters
    // searched for later: in "/a?b#c?d" the fragment is "c?d" and the query "b".
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    const auto colon = text.find(':');
    // A colon ends a scheme only when a letter, then letters, digits, "+", "-" or "." come before
    // it, so "a/b:c" remains a path.
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        parts.scheme = text.substr(0, colon);
        text = text.substr(colon + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto slash = text.find('/');
        // Without a slash, substr takes the whole rest as the authority and the path becomes
        // empty.
        parts.authority = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    parts.path = text;
    return parts;
}

// Resolves "." and ".." segments as RFC 3986 describes, moving one segment at a time to the
// output. For "/a/b/../c" the output grows to "/a/b", the ".." cuts it back to "/a", and "/c" is
// added to give "/a/c".
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const auto last = output.rfind('/');
            // A ".." with nothing left to remove clears an empty output and goes on, so "/../a"
            // becomes "/a".
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search skips a leading slash, so at least one character moves on each pass and
            // the loop ends.
            const auto next = input.find('/', input.front() == '/' ? 1 : 0);
            output += input.substr(0, next);
            input = next == std::string_view::npos ? std::string_view() : input.substr(next);
        }
    }
    return output;
}

// Takes the path as its own argument and ignores parts.path, because absoluteForm passes a path it
// has already merged or cleaned.
std::string joinURL(const URLParts& parts, const std::string& path) {
    std::string out;
    if (parts.scheme) out.append(*parts.scheme).push_back(':');
    if (parts.authority) out.append("//").append(*parts.authority);
    out += path;
    if (parts.query) out.append("?").append(*parts.query);
    if (parts.fragment) out.append("#").append(*parts.fragment);
    return out;
}

// The absolute text of a link: resolved against its base when it has one. Nothing when a
// character is not allowed in a link.
std::optional<std::string> absoluteForm(const URL& url) {
    const auto allowed = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), isURLCharacter);
    };
    if (url.text.empty() || !allowed(url.text)) return std::nullopt;
    // Without a base the text is returned as it stands, even when it is relative; save and
    // validate then refuse it for lacking a web scheme.
    if (!url.base) return url.text;
    if (!allowed(*url.base)) return std::nullopt;
    const URLParts reference = splitURL(url.text);
    // A reference with its own scheme is already absolute, so nothing is taken from the base.
    if (reference.scheme) return joinURL(reference, removeDotSegments(reference.path));
    const URLParts base = splitURL(*url.base);
    URLParts target = reference;
    target.scheme = base.scheme;
    if (reference.authority) return joinURL(target, removeDotSegments(reference.path));
    target.authority = base.authority;
    std::string path;
    // An empty path means the base document itself. With base "/a/b?x", the reference "#t" gives
    // "/a/b?x#t", while "?y" replaces the query and gives "/a/b?y".
    if (reference.path.empty()) {
        path = base.path;
        if (!reference.query) target.query = base.query;
    } else if (reference.path.front() == '/') {
        path = removeDotSegments(reference.path);
    } else {
        std::string merged;
        // A base with a host but no path needs this slash, or the host and the reference path
        // would run together.
        if (base.authority && base.path.empty()) {
            merged = "/";
        } else if (const auto slash = base.path.rfind('/'); slash != std::string_view::npos) {
            // The base's last segment is dropped and its slash kept: "/a/b" with the reference "c"
            // gives "/a/c".
            merged = base.path.substr(0, slash + 1);
        }
        merged += reference.path;
        path = removeDotSegments(merged);
    }
    return joinURL(target, path);
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isWebScheme(const URLParts& parts) {
    if (!parts.scheme) return false;
    const auto scheme = lowercased(*parts.scheme);
    return scheme == "http" || scheme == "https";
}

bool hasHost(const URLParts& parts) {
    if (!parts.authority) return false;
    std::string_view host = *parts.authority;
    // Anything up to the last "@" is user information, not host.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // A bracketed IPv6 address has colons of its own, so it is handled before the port is cut off.
    // The closing bracket must come after at least one character, so "[]" has no host.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close != std::string_view::npos && close > 1;
    }
    // An authority such as ":80" has only a port and is refused.
    return !host.substr(0, host.find(':')).empty();
}

// Writing --------------------------------------------------------------------------------

struct PendingFile {
    std::string name;
    // Not a copy: the view points into the caller's payloads, which must stay alive until save has
    // written the files.
    std::span<const std::uint8_t> bytes;
};

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Like the other operations of this class, it returns 0 or an errno value and does not throw for a
// failed call; save depends on that to reach its cleanup.
int ShareInboxFiles::makeFolder(int parent, const std::string& name) {
    return ::mkdirat(parent, name.c_str(), 0700) == 0 ? 0 : errno;
}

int ShareInboxFiles::writeNewFile(int folder, const std::string& name, std::span<const std::uint8_t> bytes) {
    // O_EXCL makes the call fail if the name exists, so a file is never overwritten.
    Descriptor file(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return errno;
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        // write may take fewer bytes than offered, so the loop goes on with the remainder.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    // The data is flushed before success is reported, so save does not rename the staging folder
    // over unflushed files.
    return ::fsync(file.get()) == 0 ? 0 : errno;
}

int ShareInboxFiles::moveFolder(int parent, const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE fails with EEXIST when the target exists, where a plain rename would
    // replace an empty folder.
    return ::renameat2(parent, from.c_str(), parent, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

ShareInboxStore ShareInboxStore::inSharedContainer(const ShareInboxLimits& limits) {
    fs::path container;
    try {
        container = platform::xdgDataHome() / appGroupIdentifier;
    } catch (const std::exception&) {
        throw failure(ShareInboxError::Case::containerUnavailable);
    }
    return ShareInboxStore(container / "ShareInbox", limits);
}

ShareInboxStore::ShareInboxStore(const fs::path& root, const ShareInboxLimits& limits,
                                 std::shared_ptr<ShareInboxFiles> files)
    : limits_(limits), files_(files ? std::move(files) : std::make_shared<ShareInboxFiles>()) {
    std::error_code error;
    const fs::path absolute = fs::absolute(root, error).lexically_normal();
    // Resolves links in the part of the path that already exists. openRootFolder refuses links, so
    // a root reached through one would otherwise be rejected as unsafePath.
    root_ = fs::weakly_canonical(absolute, error);
    if (error) root_ = absolute;
    // Drops a trailing slash, so "/a/b/" becomes "/a/b"; "/" has no relative part and is left
    // alone.
    if (!root_.has_filename() && root_.has_relative_path()) root_ = root_.parent_path();
}

ShareInboxRecord ShareInboxStore::save(const std::vector<ShareInboxPayload>& payloads,
                                       ShareInboxAction action, assistant::Date createdAt,
                                       std::optional<double> preparationSeconds) const {
    using Case = ShareInboxError::Case;
    if (payloads.empty()) throw failure(Case::empty);
    if (static_cast<std::int64_t>(payloads.size()) > limits_.maximumItems)
        throw ShareInboxError::tooManyItems(limits_.maximumItems);

    // The loop below only checks and collects. Nothing is written until each payload has passed,
    // so a refused one leaves the disk untouched.
    std::vector<ShareInboxItem> items;
    std::vector<PendingFile> files;
    std::int64_t total = 0;
    for (std::size_t position = 0; position < payloads.size(); ++position) {
        const auto& payload = payloads[position];
        // Stripping comes before trimming because it can expose blanks or leave nothing: "/ a"
        // becomes " a" and then "a", and a name of slashes alone falls back to the default below.
        const std::string stripped = stripUnsafeCharacters(payload.displayName);
        const std::string_view trimmed = assistant::trimWhitespaceAndNewlines(stripped);
        const auto nameLimit = static_cast<std::size_t>(std::max<std::int64_t>(limits_.maximumNameLength, 0));
        std::string name(assistant::prefixWhenLongerThan(trimmed, nameLimit).value_or(trimmed));
        if (name.empty()) name = "Shared item";

        ShareInboxItem item;
        item.id = platform::UUID::random();
        item.displayName = name;
        // File names come from the position and not from the user's name, so the first text
        // becomes "item-0.txt". isSafeItemFileName accepts at most two digits, which covers
        // positions 0 to 99.
        const std::string stem = "item-" + std::to_string(position);
        if (const auto* text = std::get_if<ShareInboxPayload::Text>(&payload.content)) {
            if (!isValidUTF8(text->text)) throw failure(Case::invalidText);
            if (assistant::trimWhitespaceAndNewlines(text->text).empty()) throw failure(Case::empty);
            if (static_cast<std::int64_t>(text->text.size()) > limits_.maximumTextBytes)
                throw ShareInboxError::itemTooLarge(name);
            item.kind = ShareInboxItemKind::text;
            item.fileName = stem + ".txt";
            item.byteCount = static_cast<std::int64_t>(text->text.size());
            files.push_back({*item.fileName, bytesOf(text->text)});
        } else if (const auto* link = std::get_if<ShareInboxPayload::WebURL>(&payload.content)) {
            const auto absolute = absoluteForm(link->url);
            if (!absolute) throw failure(Case::unsupportedURL);
            const URLParts parts = splitURL(*absolute);
            // Judged on the resolved text, so a relative link passes when its base supplies the
            // scheme and host.
            if (!isWebScheme(parts) || !hasHost(parts)) throw failure(Case::unsupportedURL);
            if (static_cast<std::int64_t>(absolute->size()) > limits_.maximumURLLength)
                throw ShareInboxError::itemTooLarge(name);
            item.kind = ShareInboxItemKind::webURL;
            item.urlString = *absolute;
            // A link has no file, but the length of its text still counts toward the total.
            item.byteCount = static_cast<std::int64_t>(absolute->size());
        } else if (const auto* pdf = std::get_if<ShareInboxPayload::PDF>(&payload.content)) {
            if (static_cast<std::int64_t>(pdf->bytes.size()) > limits_.maximumFileBytes)
                throw ShareInboxError::itemTooLarge(name);
            static constexpr std::string_view signature = "%PDF-";
            // The length is compared first so that std::equal does not run past the end of a short
            // file.
            if (pdf->bytes.size() < signature.size() ||
                !std::equal(signature.begin(), signature.end(), pdf->bytes.begin()))
                throw ShareInboxError::unsupported(inQuotes(name) + " is not a PDF and");
            item.kind = ShareInboxItemKind::pdf;
            item.fileName = stem + ".pdf";
            item.byteCount = static_cast<std::int64_t>(pdf->bytes.size());
            files.push_back({*item.fileName, pdf->bytes});
        } else {
            const auto& image = std::get<ShareInboxPayload::Image>(payload.content);
            const auto info = ShareInboxImage::inspect(image.bytes, name, limits_);
            item.kind = ShareInboxItemKind::image;
            // The extension follows the format found in the bytes. validate accepts only .jpg,
            // .png and .heic for an image, so a new format needs a change there and in
            // isSafeItemFileName.
            item.fileName = stem + std::string(fileExtension(info.format));
            item.byteCount = static_cast<std::int64_t>(image.bytes.size());
            item.pixelWidth = info.width;
            item.pixelHeight = info.height;
            files.push_back({*item.fileName, image.bytes});
        }
        total += item.byteCount;
        // Checked after each item, so the loop stops at the one that tips the sum; a total equal
        // to the limit passes.
        if (total > limits_.maximumTotalBytes) throw failure(Case::totalTooLarge);
        items.push_back(std::move(item));
    }

    const Descriptor root = openRootFolder(root_, MissingRoot::create, *files_);
    // Refuses at equality because one more record is about to be added. Staging folders do not
    // count.
    if (static_cast<std::int64_t>(recordIDsIn(root.get()).size()) >= limits_.maximumRecords)
        throw failure(Case::inboxFull);

    ShareInboxRecord record;
    record.id = platform::UUID::random();
    record.createdAt = createdAt;
    record.action = action;
    record.items = std::move(items);
    // NaN and infinity have no JSON number form. An unusable duration is left out and does not
    // fail the save.
    if (preparationSeconds && std::isfinite(*preparationSeconds) && !(*preparationSeconds < 0))
        record.preparationSeconds = preparationSeconds;
    // Built before the staging folder exists, so a throw here leaves nothing to clean up.
    const std::string recordJSON = nlohmann::ordered_json(record).dump();

    // Staging lies in the root itself, so the final step is a rename within one folder and the
    // record appears in a single step.
    const std::string staging = std::string(stagingPrefix) + platform::UUID::random().uuidString();
    if (const int error = files_->makeFolder(root.get(), staging))
        throw ShareInboxError::writeFailed(errorText(error));
    int error = 0;
    {
        const Descriptor folder = openFolderAt(root.get(), staging);
        if (!folder) error = errno;
        // The error test in the condition stops at the first failure and also skips the loop when
        // the folder could not be opened.
        for (std::size_t i = 0; error == 0 && i < files.size(); ++i)
            error = files_->writeNewFile(folder.get(), files[i].name, files[i].bytes);
        if (error == 0)
            error = files_->writeNewFile(folder.get(), std::string(recordFileName), bytesOf(recordJSON));
        // The open descriptor follows the folder and not its name, so the cleanup below works on
        // the right folder after a failed rename too.
        if (error == 0) error = files_->moveFolder(root.get(), staging, record.id.uuidString());
        if (error != 0 && folder) (void)removeContents(folder.get());
    }
    if (error != 0) {
        (void)::unlinkat(root.get(), staging.c_str(), AT_REMOVEDIR);
        // Reports the error that stopped the save; results of the cleanup calls are dropped so
        // that they cannot replace it.
        throw ShareInboxError::writeFailed(errorText(error));
    }
    return record;
}

std::vector<platform::UUID> ShareInboxStore::recordIDs() const {
    const Descriptor root = openRootFolder(root_, MissingRoot::absent, *files_);
    // A missing root is an error here, whereas records() treats it as an empty inbox.
    if (!root) throw std::system_error(ENOENT, std::generic_category(), "list " + root_.string());
    return recordIDsIn(root.get());
}

namespace {

ShareInboxRecord loadRecord(const ShareInboxStore& store, int root, const platform::UUID& id) {
    const Descriptor folder = openRecordFolder(root, id);
    const std::string name(recordFileName);
    const Descriptor file = openItemFile(folder.get(), name);
    const auto bytes = readLimited(file.get(), recordFileLimit, name);
    ShareInboxRecord record;
    try {
        // A failed read of the file gives no bytes, which do not parse, so it also ends as
        // corruptRecord.
        record = nlohmann::json::parse(bytes.begin(), bytes.end()).get<ShareInboxRecord>();
    } catch (const nlohmann::json::exception&) {
        throw failure(ShareInboxError::Case::corruptRecord);
    } catch (const assistant::JSONValueError&) {
        throw failure(ShareInboxError::Case::corruptRecord);
    }
    // The id inside the file must match the folder name, so a record folder copied under another
    // UUID is refused.
    if (record.id != id) throw failure(ShareInboxError::Case::corruptRecord);
    // Uses the limits of this store, so lowering them can make records saved earlier unreadable.
    store.validate(record);
    return record;
}

Descriptor openExistingRoot(const fs::path& root, ShareInboxFiles& files) {
    Descriptor folder = openRootFolder(root, MissingRoot::absent, files);
    if (!folder) throw failure(ShareInboxError::Case::notFound);
    return folder;
}

}  // namespace

std::vector<ShareInboxRecord> ShareInboxStore::records() const {
    const Descriptor root = openRootFolder(root_, MissingRoot::absent, *files_);
    if (!root) return {};
    std::vector<ShareInboxRecord> found;
    for (const auto& id : recordIDsIn(root.get())) {
        // A record that is damaged, or deleted since the listing, is left out and does not fail
        // the whole list.
        try {
            found.push_back(loadRecord(*this, root.get(), id));
        } catch (const ShareInboxError&) {
        }
    }
    // Newest first; the stable sort keeps records with equal times in listing order.
    std::stable_sort(found.begin(), found.end(), [](const ShareInboxRecord& a, const ShareInboxRecord& b) {
        return a.createdAt > b.createdAt;
    });
    return found;
}

ShareInboxRecord ShareInboxStore::record(const platform::UUID& id) const {
    const Descriptor root = openExistingRoot(root_, *files_);
    return loadRecord(*this, root.get(), id);
}

std::vector<std::uint8_t> ShareInboxStore::itemData(const ShareInboxItem& item,
                                                    const platform::UUID& recordID) const {
    const Descriptor root = openExistingRoot(root_, *files_);
    const ShareInboxRecord stored = loadRecord(*this, root.get(), recordID);
    const auto match = std::find_if(stored.items.begin(), stored.items.end(),
                                    [&](const ShareInboxItem& candidate) { return candidate.id == item.id; });
    // The caller's item must equal the stored one in all fields, so a stale or altered copy gets
    // notFound. So does a link, which has no file.
    if (match == stored.items.end() || *match != item || !match->fileName)
        throw failure(ShareInboxError::Case::notFound);
    const bool isFile = item.kind == ShareInboxItemKind::pdf || item.kind == ShareInboxItemKind::image;
    const std::int64_t limit = isFile ? limits_.maximumFileBytes : limits_.maximumTextBytes;
    const Descriptor folder = openRecordFolder(root.get(), recordID);
    // The name is taken from the stored record, which loadRecord has validated.
    const Descriptor file = openItemFile(folder.get(), *match->fileName);
    return readLimited(file.get(), limit, *match->fileName);
}

std::string ShareInboxStore::itemText(const ShareInboxItem& item, const platform::UUID& recordID) const {
    if (item.kind != ShareInboxItemKind::text) throw failure(ShareInboxError::Case::corruptRecord);
    const auto bytes = itemData(item, recordID);
    std::string text(bytes.begin(), bytes.end());
    // The file is checked again because it may have changed since save accepted its text.
    if (!isValidUTF8(text)) throw failure(ShareInboxError::Case::invalidText);
    return text;
}

void ShareInboxStore::deleteRecord(const platform::UUID& id) const {
    const Descriptor root = openExistingRoot(root_, *files_);
    {
        const Descriptor folder = openRecordFolder(root.get(), id);
        // A failure part way leaves the folder in place with the entries not yet removed. If
        // record.json is already gone, records() skips that folder.
        if (const int error = removeContents(folder.get()))
            throw ShareInboxError::writeFailed(errorText(error));
    }
    if (::unlinkat(root.get(), id.uuidString().c_str(), AT_REMOVEDIR) != 0)
        throw ShareInboxError::writeFailed(errorText(errno));
}

void ShareInboxStore::validate(const ShareInboxRecord& record) const {
    using Case = ShareInboxError::Case;
    if (record.items.empty() || static_cast<std::int64_t>(record.items.size()) > limits_.maximumItems)
        throw failure(Case::corruptRecord);
    for (const auto& item : record.items) {
        if (item.kind == ShareInboxItemKind::webURL) {
            if (item.fileName || !item.urlString ||
                static_cast<std::int64_t>(item.urlString->size()) > limits_.maximumURLLength)
                throw failure(Case::corruptRecord);
            // The stored text is checked as a link without a base, so it must carry its own web
            // scheme.
            const auto absolute = absoluteForm(URL{*item.urlString, std::nullopt});
            if (!absolute || !isWebScheme(splitURL(*absolute))) throw failure(Case::corruptRecord);
            continue;
        }
        // Items of the other kinds live in a file, so they need a file name and must not carry a
        // link.
        if (!item.fileName || item.urlString || !isSafeItemFileName(*item.fileName))
            throw failure(Case::unsafePath);
        const std::string_view name = *item.fileName;
        // The extension has to agree with the kind because itemData picks its size limit by kind;
        // a mismatch would apply the wrong one.
        const bool kindMatches =
            (item.kind == ShareInboxItemKind::text && name.ends_with(".txt")) ||
            (item.kind == ShareInboxItemKind::pdf && name.ends_with(".pdf")) ||
            (item.kind == ShareInboxItemKind::image &&
             (name.ends_with(".jpg") || name.ends_with(".png") || name.ends_with(".heic")));
        if (!kindMatches) throw failure(Case::unsafePath);
    }
}

bool ShareInboxStore::isSafeItemFileName(std::string_view name) {
    // Accepted because loadRecord opens record.json through openItemFile too. validate still
    // refuses it for an item, as its extension fits no kind.
    if (name == recordFileName) return true;
    if (!name.starts_with("item-")) return false;
    name.remove_prefix(5);
    bool cut = false;
    for (const std::string_view extension : {".txt", ".pdf", ".jpg", ".png", ".heic"}) {
        if (name.ends_with(extension)) {
            name.remove_suffix(extension.size());
            cut = true;
            break;
        }
    }
    // What is left must be one or two ASCII digits: "item-7.pdf" and "item-12.heic" pass, while
    // "item-.png" and "item-123.txt" do not.
    return cut && (name.size() == 1 || name.size() == 2) &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ShareInboxStore::stripUnsafeCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU offsets are 32-bit, so bytes beyond INT32_MAX are dropped.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 scalar;
        U8_NEXT(bytes, offset, length, scalar);
        // Ill-formed bytes become U+FFFD, which keeps the result valid UTF-8; the JSON dump in
        // save throws on anything else.
        if (scalar < 0) scalar = 0xFFFD;
        if (scalar == '/' || scalar == '\\') continue;
        const auto type = u_charType(scalar);
        // Control characters include line breaks. Format characters include the right-to-left
        // override and the zero-width joiner, so a joined emoji falls apart into its members.
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        // Four bytes are the longest UTF-8 form of a scalar, which matters because the append
        // macro does not check the room left.
        char encoded[4];
        std::int32_t size = 0;
        U8_APPEND_UNSAFE(encoded, size, scalar);
        out.append(encoded, static_cast<std::size_t>(size));
    }
    return out;
}

}  // namespace moravel::tools
