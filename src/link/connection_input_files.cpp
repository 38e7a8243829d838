/*
 * Receives the files announced for one request as binary frames, stores them in a private
 * temporary folder and hands them to a callback, after which the folder is removed. A request
 * enters through begin, which checks sizes and free space; handleBinary then feeds the current
 * file, and finishInput and nextInput move from one file to the next until none is expected. The
 * shared state is a single Pending object: while it exists a second request is refused as busy,
 * and dropping it closes the open file and deletes the folder. Frames carry no file identity here,
 * so they must arrive in the announced order.
 */
#include "link/connection_input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <deque>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/paths.h"

namespace moravel::link {
namespace {

constexpr std::int32_t nameCharacterLimit = 100;
// The longest file name the file system takes, in bytes.
constexpr std::size_t nameByteLimit = 255;

// The first `limit` user-perceived characters of `text`, and of those no more than fit in
// `byteLimit` bytes, cut between characters (between code points inside a character that is
// longer than the whole room).
std::string firstCharacters(const std::string& text, std::int32_t limit, std::size_t byteLimit) {
    // Each character takes at least one byte, so a short text needs no counting.
    if (text.size() <= static_cast<std::size_t>(limit) && text.size() <= byteLimit) return text;
    // Malformed UTF-8 becomes replacement characters here, so a name that goes through the cutting
    // below comes out as valid UTF-8; a short name returned above keeps its bytes.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("inputFileLocalName: ICU has no character break rules");
    characters->setText(unicode);
    std::string kept;
    std::int32_t start = characters->first();
    for (std::int32_t count = 0; count < limit; ++count) {
        const std::int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) break;
        std::string character;
        unicode.tempSubString(start, next - start).toUTF8String(character);
        // The byte limit is checked per whole character: with 254 of 255 bytes used, a two-byte
        // character is left out entirely and the text ends there.
        if (kept.size() + character.size() > byteLimit) {
            if (!kept.empty()) break;
            // One character longer than the room: keep its first whole code points.
            for (std::int32_t at = start; at < next;) {
                // ICU indexes UTF-16 units, so stepping by code point keeps a surrogate pair
                // together.
                const std::int32_t after = unicode.moveIndex32(at, 1);
                std::string point;
                unicode.tempSubString(at, after - at).toUTF8String(point);
                if (kept.size() + point.size() > byteLimit) break;
                kept += point;
                at = after;
            }
            break;
        }
        kept += character;
        start = next;
    }
    return kept;
}

// A folder that is removed with everything in it when its owner lets go.
class OwnedFolder {
public:
    // Takes over a folder that already exists; it does not create one.
    explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~OwnedFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file open for writing; closed, errors ignored, when it goes.
class WriteHandle {
public:
    WriteHandle() = default;
    explicit WriteHandle(int fd) : fd_(fd) {}
    ~WriteHandle() { close(); }
    // The source is left at -1, so exactly one handle closes the descriptor.
    WriteHandle(WriteHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WriteHandle& operator=(WriteHandle&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool isOpen() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    // Loops because write may take only part of the data: if 4 of 10 bytes are taken, the
    // remaining 6 are offered again. An interrupted call is retried; any other error returns
    // false, possibly with part of the data already in the file.
    bool writeAll(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

private:
    int fd_ = -1;
};

// The parameters are taken by value so that they live in the coroutine frame and the delivery does
// not depend on the ConnectionInputFiles that started it. The folder must outlast the awaited
// callback, which reads the files inside it.
boost::asio::awaitable<void> deliverThenRemove(ConnectionInputFiles::Deliver deliver,
                                               std::vector<HostReceivedFile> files,
                                               std::unique_ptr<OwnedFolder> folder) {
    try {
        co_await deliver(std::move(files));
    } catch (...) {
        // The action answers the phone itself; the folder goes either way.
    }
    folder.reset();
}

}  // namespace

void removeLeftoverInputFolders(const std::filesystem::path& base) {
    std::error_code error;
    // A base that is missing or unreadable sets the error, and the loop ends without throwing.
    for (std::filesystem::directory_iterator entry(base, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(ConnectionInputFiles::folderPrefix)) continue;
        struct stat info {};
        // lstat does not follow links, so a symbolic link with the right prefix is skipped, as are
        // plain files and folders of other users.
        if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry->path(), ignored);
    }
}

// The index keeps two files announced under the same name apart. With index 2, "a/b.txt" becomes
// "2-a_b.txt", ".profile" becomes "2-file.profile" and an empty name becomes "2-file".
std::string inputFileLocalName(std::size_t index, std::string_view announced) {
    std::string safe(announced);
    for (char& c : safe)
        if (c == '/' || c == ':' || c == '\0') c = '_';
    const std::string prefix = std::to_string(index) + "-";
    // The prefix counts towards the limit: index 12 gives "12-", which leaves 252 bytes. The other
    // branch gives up 4 more for "file".
    const std::size_t room = nameByteLimit - prefix.size();
    if (safe.empty() || safe.front() == '.') {
        // Not shortened by characters, but it must still fit the file system's name limit.
        safe = "file" + firstCharacters(safe, std::numeric_limits<std::int32_t>::max(), room - 4);
    } else {
        safe = firstCharacters(safe, nameCharacterLimit, room);
    }
    return prefix + safe;
}

// While a receiver is set, the front of the expected files is the one being received; the number
// already received is the index of the next. Members are destroyed in reverse order, so the handle
// closes before the directory is removed.
struct ConnectionInputFiles::Pending {
    UUID requestId;
    std::unique_ptr<OwnedFolder> directory;
    std::deque<HostFileInfo> expected;
    std::vector<HostReceivedFile> received;
    std::optional<HostFileReceiver> receiver;
    WriteHandle handle;
    std::filesystem::path local;  // the copy of the file being received
    Deliver deliver;
};

ConnectionInputFiles::ConnectionInputFiles(boost::asio::any_io_executor handOver, Send send,
                                           std::function<std::filesystem::path()> base)
    : handOver_(std::move(handOver)), send_(std::move(send)), base_(std::move(base)) {}

// Abandons an unfinished transfer; files already handed over belong to their coroutine and are
// unaffected.
ConnectionInputFiles::~ConnectionInputFiles() {
    reset();
}

std::optional<std::filesystem::path> ConnectionInputFiles::pendingDirectory() const {
    if (!inputs_) return std::nullopt;
    return inputs_->directory->path();
}

void ConnectionInputFiles::begin(std::vector<HostFileInfo> files, const UUID& requestId, Deliver deliver) {
    if (inputs_) {
        send_(HostError(HostErrorCode::busy, busyText, requestId));
        return;
    }
    if (files.size() > maximumFiles) {
        send_(HostError(HostErrorCode::badRequest, unreadableText, requestId));
        return;
    }
    // A negative size can never be met; refuse it before anything is made.
    std::uint64_t total = 0;
    bool tooLarge = false;
    for (const auto& file : files) {
        if (file.bytes < 0) {
            send_(HostError(HostErrorCode::badRequest, damagedText, requestId));
            return;
        }
        const auto bytes = static_cast<std::uint64_t>(file.bytes);
        // Compares against the remaining range instead of adding first, since an unsigned sum
        // would wrap: with 5 left below the maximum, a file of 10 bytes sets the flag. The flag
        // then stays set, and the loop goes on so that a later negative size is still reported as
        // a bad request.
        tooLarge = tooLarge || bytes > std::numeric_limits<std::uint64_t>::max() - total;
        if (!tooLarge) total += bytes;
    }
    std::unique_ptr<OwnedFolder> folder;
    try {
        const std::filesystem::path base = base_ ? base_() : platform::runtimeDirectory();
        // Missing parents are made private; an existing folder is used as it is.
        if (!std::filesystem::exists(base)) platform::makePrivateDirectory(base);
        // Everything announced must fit before any of it is written.
        if (tooLarge || total > std::filesystem::space(base).available) {
            send_(HostError(HostErrorCode::internal, noRoomText, requestId));
            return;
        }
        folder = std::make_unique<OwnedFolder>(platform::makePrivateTemporaryDirectory(base, folderPrefix));
    } catch (const std::exception&) {
        send_(HostError(HostErrorCode::internal, noRoomText, requestId));
        return;
    }
    // Set only once the folder exists, so each refusal above leaves the object ready for another
    // request.
    inputs_ = std::make_unique<Pending>();
    inputs_->requestId = requestId;
    inputs_->directory = std::move(folder);
    inputs_->expected.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    inputs_->deliver = std::move(deliver);
    nextInput();
}

// Runs until a file is waiting for frames or nothing is left. Empty files complete inside the
// loop, so a request with no files, or only empty ones, is handed over before begin returns. The
// condition tests the pending request again because finishInput may have failed and discarded it.
void ConnectionInputFiles::nextInput() {
    while (inputs_ && !inputs_->receiver) {
        Pending& pending = *inputs_;
        if (pending.expected.empty()) {
            // Moving the request out first clears the busy state, so a new request can begin while
            // this delivery is still running.
            auto taken = std::move(inputs_);
            boost::asio::co_spawn(handOver_,
                                  deliverThenRemove(std::move(taken->deliver), std::move(taken->received),
                                                    std::move(taken->directory)),
                                  boost::asio::detached);
            return;
        }
        const HostFileInfo& file = pending.expected.front();
        pending.local = pending.directory->path() / inputFileLocalName(pending.received.size(), file.name);
        // O_EXCL makes an existing file of that name an error instead of overwriting it. A failed
        // open is not reported here: the closed handle is noticed at the first frame, or in
        // finishInput for an empty file.
        pending.handle = WriteHandle(
            ::open(pending.local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        pending.receiver.emplace(file);
        // An empty file has no frames.
        if (file.bytes != 0) return;
        finishInput();
    }
}

void ConnectionInputFiles::handleBinary(std::string_view bytes) {
    if (!inputs_ || !inputs_->receiver) {
        send_(HostError(HostErrorCode::badRequest, unexpectedText));
        return;
    }
    Pending& pending = *inputs_;
    if (!pending.handle.isOpen()) {
        failPending();
        return;
    }
    try {
        // The receiver sees the frame before the disk does, so one it rejects is never written.
        pending.receiver->append(bytes);
    } catch (const HostProtocolError&) {
        failPending();
        return;
    }
    if (!pending.handle.writeAll(bytes)) {
        failPending();
        return;
    }
    if (pending.receiver->isComplete()) {
        finishInput();
        // Also reached when finishInput has failed; nextInput then finds no request and does
        // nothing.
        nextInput();
    }
}

void ConnectionInputFiles::finishInput() {
    if (!inputs_ || !inputs_->receiver) return;
    Pending& pending = *inputs_;
    // An empty file whose copy could not be made would be handed over without one.
    const bool stored = pending.handle.isOpen();
    pending.handle.close();
    try {
        pending.receiver->finish();
    } catch (const HostProtocolError&) {
        failPending();
        return;
    }
    if (!stored) {
        failPending();
        return;
    }
    // The announced entry is moved out before it is popped, and clearing the receiver last is what
    // lets nextInput open the following file.
    pending.received.push_back({std::move(pending.expected.front()), std::move(pending.local)});
    pending.expected.pop_front();
    pending.receiver.reset();
}

// Needs a pending request. The id is copied first because reset destroys its owner. One bad file
// fails the whole request, including files already received.
void ConnectionInputFiles::failPending() {
    const UUID requestId = inputs_->requestId;
    reset();
    send_(HostError(HostErrorCode::badRequest, damagedText, requestId));
}

// Harmless when nothing is pending, and sends no answer itself.
void ConnectionInputFiles::reset() {
    inputs_.reset();
}

}  // namespace moravel::link
