#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "wire/host_file.h"
#include "wire/host_message.h"
#include "link/wire_names.h"
#include "link/uuid.h"

namespace moravel::link {

// The phone channel on which the text and media services answer a request: the connection
// that carried it.
class HostClientChannel {
public:
    virtual ~HostClientChannel() = default;

    // The paired phone's id.
    virtual const UUID& clientID() const = 0;
    // Whether the connection is still open.
    virtual bool isOpen() const = 0;
    // Any thread: one message; dropped quietly once closed or when it cannot be encoded.
    virtual void send(const HostMessage& message) = 0;
    // One result file: the "file" header, then its bytes in binary frames. Fails with the file
    // system's or the network's error, CancellationError once the connection has closed, or
    // HostProtocolError::fileIncomplete when the file's size differs from `file.bytes`. At
    // most one transfer may run on a channel at a time.
    virtual boost::asio::awaitable<void> sendFile(UUID requestId, HostFileInfo file,
                                                  std::filesystem::path contentsOf) = 0;
};

}  // namespace moravel::link
