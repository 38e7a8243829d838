#include "link/host_connection.h"

#include <boost/asio/post.hpp>

#include "link/host_server.h"

namespace moravel::link {

HostConnection::HostConnection(UUID clientID, std::shared_ptr<NetworkConnection> connection,
                               runtime::Strand queue, HostServer& server)
    : clientID_(clientID), connection_(std::move(connection)), queue_(queue), server_(server) {}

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
        bytes = message.encode();
    } catch (const std::exception&) {
        return;  // a non-finite number: the message is dropped
    }
    connection_->send(std::move(bytes), false);
}

void HostConnection::receiveNext() {
    std::weak_ptr<HostConnection> weak = weak_from_this();
    connection_->receive([weak](std::optional<NetworkFrame> frame, std::error_code error) {
        if (auto self = weak.lock()) self->handleFrame(std::move(frame), error);
    });
}

void HostConnection::handleFrame(std::optional<NetworkFrame> frame, std::error_code error) {
    if (error || !frame) {
        connection_->cancel();
        return;
    }
    switch (frame->kind) {
        case NetworkFrame::Kind::text:
            handleText(frame->bytes);
            break;
        case NetworkFrame::Kind::binary:
            // Announced input files arrive here once requests are handled.
            break;
        case NetworkFrame::Kind::close:
            connection_->cancel();
            return;
    }
    receiveNext();
}

void HostConnection::handleText(const std::string& bytes) {
    std::optional<HostMessage> decoded;
    try {
        decoded = HostMessage::decode(bytes);
    } catch (const HostProtocolError& error) {
        if (error.errorCase() == HostProtocolError::Case::unknownType) {
            send(HostError(HostErrorCode::unsupported, "Unknown request " + error.type() + ".",
                           error.requestId()));
        } else {
            send(HostError(HostErrorCode::badRequest, "Unreadable request."));
        }
        return;
    } catch (const std::exception&) {
        send(HostError(HostErrorCode::badRequest, "Unreadable request."));
        return;
    }
    const HostMessage& message = *decoded;
    if (const auto* hello = message.get<HostHello>()) {
        handleHello(*hello);
        return;
    }
    if (!greeted_) {
        send(HostError(HostErrorCode::badRequest, "Say hello first.", message.requestId()));
        return;
    }
    switch (message.messageCase()) {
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
        default:
            // Requests go to the text and media services once they are wired in.
            break;
    }
}

void HostConnection::handleHello(const HostHello& hello) {
    if (hello.clientId != clientID_ || hello.protocolVersion != hostProtocolVersion) {
        send(HostError(HostErrorCode::badRequest, "Wrong phone or version."));
        connection_->cancel();
        return;
    }
    greeted_ = true;
    server_.noteHello(clientID_, hello.appBuild);
    sendWelcome();
}

void HostConnection::sendWelcome() {
    // Gathered off the queue: the services answer on their own time.
    boost::asio::post(server_.executor(), [self = shared_from_this(), services = server_.services()] {
        self->send(makeServerWelcome(services));
    });
}

}  // namespace moravel::link
