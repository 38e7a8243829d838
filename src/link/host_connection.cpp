/*
 * Runs one phone's message loop: a received frame is decoded or written on the connection's input
 * queue, handled back on the server's queue, and only then is the next receive armed, so one frame
 * at a time is in progress. A valid hello must come before other requests. After it, each request
 * becomes a task for the text or media service, or first collects its files through the input
 * intake. Services answer through send and sendFile, which stop once the server has marked the
 * connection closed. Tasks and queued steps hold the connection by shared pointer, while a waiting
 * receive holds it only weakly.
 */
#include "link/host_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <system_error>

#include "link/host_server.h"
#include "runtime/cancellation.h"

namespace moravel::link {
namespace {

namespace asio = boost::asio;

// A file open for reading, closed (errors ignored) on every path.
class FileReader {
public:
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    explicit FileReader(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // A throwing constructor never reaches the destructor, so close is not called with the
        // invalid descriptor.
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~FileReader() { ::close(fd_); }
    // Two copies would close the same descriptor twice.
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Fills `size` bytes unless the file ends first; the count read.
    std::size_t read(char* into, std::size_t size) {
        std::size_t filled = 0;
        // A single read may return less than asked: for 10 bytes it can give 6, and the next turn
        // asks for the remaining 4 at offset 6. An interrupted call is repeated, and zero means
        // the end of the file, so a short count tells the caller that the file ended.
        while (filled < size) {
            const ssize_t got = ::read(fd_, into + filled, size - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "read");
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    }

private:
    int fd_;
};

// A host built without some service answers as one without models or media.
HostServices withFallbacks(HostServices services) {
    // Only null pointers are replaced, so the code after this can call both services without
    // checking them.
    if (!services.text) services.text = std::make_shared<ModelMissingText>();
    if (!services.media) services.media = std::make_shared<UnsupportedMedia>();
    return services;
}

// The parameters are taken by value and live in the coroutine's frame, so the service and the
// request outlast the frame handler that spawned the task. The same holds for the two functions
// below.
asio::awaitable<void> startGenerate(HostServices services, HostTextGenerate request,
                                    std::shared_ptr<HostClientChannel> channel) {
    co_await services.text->startGenerate(std::move(request), std::move(channel));
}

asio::awaitable<void> startCount(HostServices services, HostTextCount request,
                                 std::shared_ptr<HostClientChannel> channel) {
    co_await services.text->startCount(std::move(request), std::move(channel));
}

asio::awaitable<void> attachJob(HostServices services, HostJobAttach request,
                                std::shared_ptr<HostClientChannel> channel) {
    co_await services.media->attach(std::move(request), std::move(channel));
}

}  // namespace

// The send callback may hold a plain `this` because the intake is a member. It is also the last
// one declared, hence the first destroyed, so the network connection still exists while the intake
// abandons what is pending.
HostConnection::HostConnection(UUID clientID, std::shared_ptr<NetworkConnection> connection,
                               runtime::Strand queue, HostServer& server)
    : clientID_(clientID),
      connection_(std::move(connection)),
      queue_(queue),
      server_(server),
      inputQueue_(asio::make_strand(server.executor())),
      inputs_(server.executor(), [this](const HostMessage& message) { send(message); }) {}

// The lock is needed because sends come from any thread while the server's queue closes the
// connection. The answer is a snapshot: the connection can end right after it.
bool HostConnection::isOpen() const {
    std::lock_guard lock(openLock_);
    return open_;
}

void HostConnection::markClosed() {
    std::lock_guard lock(openLock_);
    open_ = false;
}

void HostConnection::send(const HostMessage& message) {
    if (!isOpen()) return;
    std::string bytes;
    try {
        // Encoding comes before anything is handed to the network, so a failure leaves no partial
        // message behind.
        bytes = message.encode();
    } catch (const std::exception&) {
        return;  // a non-finite number: the message is dropped
    }
    // False marks a text frame; sendBlock passes true for binary ones.
    connection_->send(std::move(bytes), false);
}

asio::awaitable<void> HostConnection::sendFile(UUID requestId, HostFileInfo file,
                                               std::filesystem::path contentsOf) {
    // Keeps the connection alive across the suspensions below, whatever the caller holds.
    const auto self = shared_from_this();
    // Opened before the header goes out, so a file that cannot be opened fails the transfer
    // without the phone having been told to expect it.
    FileReader reader(contentsOf);
    // Nothing goes out on a closed connection, not even the header.
    if (!isOpen()) {
        // An empty file has no bytes left to lose, so on a closed connection it ends without an
        // error; any other size counts as cancelled.
        if (file.bytes > 0) throw runtime::CancellationError();
        co_return;
    }
    send(HostFileHeader::forFile(requestId, file));
    std::int64_t sent = 0;
    // With 16 MiB blocks, an announced 40 MiB goes out as 16, 16 and 8. If the file holds only 20
    // MiB, the blocks are 16 and 4, the next read gives 0, and the check after the loop reports 20
    // of 40.
    while (sent < file.bytes) {
        if (!isOpen()) throw runtime::CancellationError();
        // Never past the announced size: the phone takes exactly that many bytes.
        std::string block(static_cast<std::size_t>(std::min(fileBlockSize, file.bytes - sent)), '\0');
        const std::size_t got = reader.read(block.data(), block.size());
        if (got == 0) break;
        // Cuts off the zero padding after a short read, so that only bytes from the file are sent.
        block.resize(got);
        co_await sendBlock(std::move(block));
        sent += static_cast<std::int64_t>(got);
    }
    // Landing exactly on the announced size is success, even if the file has grown since.
    if (sent < file.bytes) throw HostProtocolError::fileIncomplete(file.bytes, sent);
}

asio::awaitable<void> HostConnection::sendBlock(std::string block) {
    // Resumes once the network has taken the block; its error fails the transfer.
    auto initiate = [this, &block](auto handler) {
        // The handler can only be moved, so it is kept behind a shared pointer, which lets the
        // completion lambda be copied.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        connection_->send(std::move(block), true, [waiting](std::error_code error) {
            auto executor = asio::get_associated_executor(*waiting);
            // Posting resumes the transfer on its own executor instead of inside the network's
            // callback.
            asio::post(executor,
                       [waiting, error] { std::move (*waiting)(boost::system::error_code(error)); });
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        initiate, asio::use_awaitable);
}

void HostConnection::receiveNext() {
    // A strong reference here would let an idle connection keep itself alive through its own
    // waiting receive. If it is gone when the frame comes, the frame is dropped.
    std::weak_ptr<HostConnection> weak = weak_from_this();
    connection_->receive([weak](std::optional<NetworkFrame> frame, std::error_code error) {
        if (auto self = weak.lock()) self->handleFrame(std::move(frame), error);
    });
}

void HostConnection::resetInputs() {
    // The intake is not thread-safe, so the reset waits its turn behind the frame being written,
    // if any. The lambda's reference keeps the intake alive until then.
    asio::post(inputQueue_, [self = shared_from_this()] { self->inputs_.reset(); });
}

void HostConnection::handleFrame(std::optional<NetworkFrame> frame, std::error_code error) {
    if (error || !frame) {
        // No receive is armed again on this path, which ends the loop. The open flag is left to
        // the server's markClosed.
        connection_->cancel();
        return;
    }
    switch (frame->kind) {
        case NetworkFrame::Kind::text: {
            // Reading a large frame takes a while: it is decoded on the connection's own queue,
            // once the host-wide gate lets it, and handled back on the server's; the next frame
            // is read after that.
            const std::size_t size = frame->bytes.size();
            // The size is read beforehand because the bytes are moved into the lambda in this same
            // call, and the order in which arguments are evaluated is not fixed.
            server_.largeMessages().enter(size, [self = shared_from_this(), bytes = std::move(frame->bytes)](
                                                    LargeMessageGate::Pass pass) mutable {
                asio::post(self->inputQueue_,
                           [self, bytes = std::move(bytes), pass = std::move(pass)]() mutable {
                               // A connection that ended while its frame waited has nobody to answer.
                               if (!self->isOpen()) return;
                               auto decoded = decodeText(bytes);
                               // The pass and the raw bytes are given up right after decoding, so
                               // neither is held while the message waits for the server's queue.
                               pass.reset();
                               bytes = std::string();
                               asio::post(self->queue_, [self, decoded = std::move(decoded)] {
                                   // Must come before the next receive: a look or job.start posts
                                   // its begin to the input queue here, so the file bytes that
                                   // follow are queued behind it and find their request pending.
                                   self->handleDecoded(decoded);
                                   if (self->isOpen()) self->receiveNext();
                               });
                           });
            });
            return;
        }
        case NetworkFrame::Kind::binary:
            // Hashing and writing a frame is disk work: it runs on the input queue, and the
            // next frame is read once it is done.
            asio::post(inputQueue_, [self = shared_from_this(), bytes = std::move(frame->bytes)] {
                self->inputs_.handleBinary(bytes);
                asio::post(self->queue_, [self] {
                    if (self->isOpen()) self->receiveNext();
                });
            });
            return;
        case NetworkFrame::Kind::close:
            connection_->cancel();
            return;
    }
    if (isOpen()) receiveNext();
}

std::variant<HostMessage, HostError> HostConnection::decodeText(const std::string& bytes) {
    try {
        return HostMessage::decode(bytes);
    } catch (const HostProtocolError& error) {
        // Only this refusal carries the request's id, letting the phone match it to what it asked.
        // The other failures are answered without one.
        if (error.errorCase() == HostProtocolError::Case::unknownType)
            return HostError(HostErrorCode::unsupported,
                             "Unknown request " + wire::echoedText(error.type()) + ".", error.requestId());
        return HostError(HostErrorCode::badRequest, "Unreadable request.");
    } catch (const std::exception&) {
        return HostError(HostErrorCode::badRequest, "Unreadable request.");
    }
}

void HostConnection::handleDecoded(const std::variant<HostMessage, HostError>& decoded) {
    if (const auto* refusal = std::get_if<HostError>(&decoded)) {
        send(*refusal);
        return;
    }
    const HostMessage& message = std::get<HostMessage>(decoded);
    // Checked before the greeting test, since hello is the one message allowed without it. A
    // repeated hello is processed again in full.
    if (const auto* hello = message.get<HostHello>()) {
        handleHello(*hello);
        return;
    }
    if (!greeted_) {
        send(HostError(HostErrorCode::badRequest, "Say hello first.", message.requestId()));
        return;
    }
    dispatch(message);
}

void HostConnection::dispatch(const HostMessage& message) {
    // Taken anew for each message, so a change of services applies from the next request on, while
    // running tasks keep the ones they were given.
    HostServices services = withFallbacks(server_.services());
    const auto executor = server_.executor();
    auto self = shared_from_this();
    switch (message.messageCase()) {
        case HostMessage::Case::textGenerate:
            // The request is copied into the task because the message is gone once this returns. A
            // detached task reports nothing back here; answers travel over the channel.
            asio::co_spawn(executor,
                           startGenerate(std::move(services), *message.get<HostTextGenerate>(), self),
                           asio::detached);
            break;
        case HostMessage::Case::textCount:
            asio::co_spawn(executor, startCount(std::move(services), *message.get<HostTextCount>(), self),
                           asio::detached);
            break;
        case HostMessage::Case::cancel:
            asio::co_spawn(executor,
                           cancelRequest(self, std::move(services), message.get<HostCancel>()->requestId),
                           asio::detached);
            break;
        case HostMessage::Case::sessionDrop:
            asio::co_spawn(executor,
                           dropSession(self, std::move(services), message.get<HostSessionDrop>()->sessionId),
                           asio::detached);
            break;
        case HostMessage::Case::look: {
            const HostLook& look = *message.get<HostLook>();
            // One file is announced, so the list handed over has a first element. The lambda owns
            // copies of the request and the service because it runs only after the file has
            // arrived.
            beginInputs({look.image}, look.requestId,
                        [media = services.media, look, self](std::vector<HostReceivedFile> files) {
                            return media->look(look, std::move(files.front()), self);
                        });
            break;
        }
        case HostMessage::Case::jobStart: {
            const HostJobStart& start = *message.get<HostJobStart>();
            beginInputs(start.inputs, start.requestId,
                        [media = services.media, start, self](std::vector<HostReceivedFile> files) {
                            return media->start(start, std::move(files), self);
                        });
            break;
        }
        case HostMessage::Case::jobAttach:
            asio::co_spawn(executor, attachJob(std::move(services), *message.get<HostJobAttach>(), self),
                           asio::detached);
            break;
        // Hello is taken by handleDecoded and does not get here; naming it with the rest lets the
        // switch do without a default.
        case HostMessage::Case::hello:
        case HostMessage::Case::welcome:
        case HostMessage::Case::paired:
        case HostMessage::Case::textCounted:
        case HostMessage::Case::textDelta:
        case HostMessage::Case::textDone:
        case HostMessage::Case::jobProgress:
        case HostMessage::Case::file:
        case HostMessage::Case::jobDone:
        case HostMessage::Case::error:
            send(HostError(HostErrorCode::badRequest, "Not a request.", message.requestId()));
            break;
    }
}

void HostConnection::beginInputs(std::vector<HostFileInfo> files, const UUID& requestId,
                                 ConnectionInputFiles::Deliver deliver) {
    asio::post(inputQueue_, [self = shared_from_this(), files = std::move(files), requestId,
                             deliver = std::move(deliver)]() mutable {
        self->inputs_.begin(std::move(files), requestId, std::move(deliver));
    });
}

void HostConnection::handleHello(const HostHello& hello) {
    // The id in the message must equal the one the server admitted this connection under; a
    // mismatch in id or version ends the connection.
    if (hello.clientId != clientID_ || hello.protocolVersion != hostProtocolVersion) {
        send(HostError(HostErrorCode::badRequest, "Wrong phone or version."));
        connection_->cancel();
        return;
    }
    // Checked before anything is recorded: an overlong build text leaves the greeting state as it
    // was and the connection open, so the phone can send another hello.
    if (hello.appBuild.size() > HostServer::appBuildByteLimit) {
        send(HostError(HostErrorCode::badRequest, "Unreadable request."));
        return;
    }
    // Set before the welcome is ready, so a request in the next frame is accepted even if its
    // answer overtakes the welcome.
    greeted_ = true;
    server_.noteHello(clientID_, hello.appBuild);
    asio::co_spawn(server_.executor(), sendWelcome(shared_from_this(), withFallbacks(server_.services())),
                   asio::detached);
}

asio::awaitable<void> HostConnection::sendWelcome(std::shared_ptr<HostConnection> self,
                                                  HostServices services) {
    const HostWelcome welcome = co_await makeHostWelcome(std::move(services));
    self->send(welcome);
}

asio::awaitable<void> HostConnection::cancelRequest(std::shared_ptr<HostConnection> self,
                                                    HostServices services, UUID requestId) {
    // The text service is asked first, and media only if it cancelled nothing. The two take their
    // ids in opposite order, and as both are UUIDs the compiler would not notice a swap.
    const bool cancelled = co_await services.text->cancelRequest(self->clientID(), requestId);
    if (!cancelled) co_await services.media->cancel(requestId, self->clientID());
}

asio::awaitable<void> HostConnection::dropSession(std::shared_ptr<HostConnection> self, HostServices services,
                                                  UUID sessionId) {
    // The phone's own id goes along with the session's, so the service can tell whose session is
    // meant.
    co_await services.text->dropSession(self->clientID(), sessionId);
}

}  // namespace moravel::link
