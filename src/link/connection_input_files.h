#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/host_file.h"
#include "link/host_media_handling.h"
#include "wire/host_message.h"
#include "link/wire_names.h"
#include "link/uuid.h"

namespace moravel::link {

// The local name of the `index`-th announced file: the index, "-", and the announced name with
// "/", ":" and NUL made "_"; "file" goes before a name that is empty or starts with "."
// (not shortened by characters then), any other name keeps its first 100 user-perceived
// characters. Either way the whole name is cut, between characters, to the file system's
// 255 bytes.
std::string inputFileLocalName(std::size_t index, std::string_view announced);

// Removes what an earlier run left in `base`: the input folders (named with the folder
// prefix below) that belong to this user. Errors are ignored.
void removeLeftoverInputFolders(const std::filesystem::path& base);

// A connection's intake of the files announced by a "look" or "job.start": one request at a
// time, each file written frame by frame into a private temporary folder while it is counted
// and hashed, checked against its size and SHA-256, and the verified list handed to the
// request's deliver action in a task of its own. The folder is removed when the action
// returns, or at once when the request is abandoned.
//
// Not thread-safe: every call runs on one serial queue of the connection, off the server's
// queue, since creating and writing files is disk work.
class ConnectionInputFiles {
public:
    // Awaited with the verified files once every announced file has arrived.
    using Deliver = std::function<boost::asio::awaitable<void>(std::vector<HostReceivedFile>)>;
    // Sends one reply to the phone.
    using Send = std::function<void(const HostMessage&)>;

    static constexpr const char* busyText = "Still receiving files.";
    static constexpr const char* damagedText = "A file did not arrive intact.";
    static constexpr const char* noRoomText = "No room for the files.";
    static constexpr const char* unexpectedText = "Unexpected file data.";
    static constexpr const char* unreadableText = "Unreadable request.";
    static constexpr const char* folderPrefix = "MoravelHost-";
    // The most files one request may announce.
    static constexpr std::size_t maximumFiles = 64;

    // Hand-over tasks run on `handOver`. Folders go below `base()` (the per-user runtime
    // folder by default), read at each request.
    ConnectionInputFiles(boost::asio::any_io_executor handOver, Send send,
                         std::function<std::filesystem::path()> base = {});
    // Abandons what is pending.
    ~ConnectionInputFiles();
    ConnectionInputFiles(const ConnectionInputFiles&) = delete;
    ConnectionInputFiles& operator=(const ConnectionInputFiles&) = delete;

    // Starts taking in `files` for `requestId`, or refuses on its own: another request's files
    // are still coming, more than `maximumFiles` are announced, a size is negative, their
    // total does not fit in the free space below the base folder, or the folder cannot be
    // made. With nothing announced the request is handed over at once.
    void begin(std::vector<HostFileInfo> files, const UUID& requestId, Deliver deliver);
    // The bytes of one binary frame.
    void handleBinary(std::string_view bytes);
    // Abandons the pending request, if any: its folder goes and its action is never called.
    void reset();

    bool pending() const { return inputs_ != nullptr; }
    // The pending request's folder.
    std::optional<std::filesystem::path> pendingDirectory() const;

private:
    struct Pending;

    void nextInput();
    void finishInput();
    void failPending();

    boost::asio::any_io_executor handOver_;
    Send send_;
    std::function<std::filesystem::path()> base_;
    std::unique_ptr<Pending> inputs_;
};

}  // namespace moravel::link
