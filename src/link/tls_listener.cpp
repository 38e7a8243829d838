/*
 * Accepts TCP connections and takes each through a TLS 1.2 handshake with a pre-shared key and a
 * WebSocket upgrade, after which whole messages can be sent and received. Listener admits a socket
 * and gives it to the accept handler as a Connection, which does nothing until its start is
 * called. The two share the keys (ListenerTls) and the tally of unfinished handshakes
 * (HandshakeCount), both of which outlive the listener while a connection holds them. State is
 * guarded by running on one strand instead of by locks.
 */
#include "link/tls_listener.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace moravel::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Asio keeps its own callbacks in the app-data slots, so ours use separate indexes.
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The slot holds a pointer to the connection's session id, which selectServerKey reads back during
// the handshake.
int sessionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Shared by all listeners, so replacing a listener does not start the ids over.
std::atomic<std::uint64_t> nextSessionID{1};

// What a listener shares with the connections it accepted: they keep the keys they were
// admitted with after the listener is replaced.
struct ListenerTls {
    ssl::context context{ssl::context::tls_server};
    PreSharedKeyTable keys;
    // Given the session id and the offered identity; false refuses the handshake.
    std::function<bool(std::uint64_t, std::string_view)> selectKey;
};

// OpenSSL calls this in the middle of a handshake. It writes the key for the offered identity to
// psk and returns its length; a return of 0 makes the handshake fail.
unsigned int selectServerKey(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maximumLength) {
    auto* tls = static_cast<ListenerTls*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    auto* session = static_cast<const std::uint64_t*>(SSL_get_ex_data(ssl, sessionIndex()));
    if (tls == nullptr || session == nullptr || identity == nullptr) return 0;
    const std::string_view offered(identity);
    const std::string* key = tls->keys.keyFor(offered);
    // maximumLength is the room in psk, so this test must come before the copy.
    if (key == nullptr || key->empty() || key->size() > maximumLength) return 0;
    // Asked last, so selectKey hears only of identities that have a usable key. Without a
    // selectKey everyone is refused.
    if (!tls->selectKey || !tls->selectKey(*session, offered)) return 0;
    std::memcpy(psk, key->data(), key->size());
    return static_cast<unsigned int>(key->size());
}

void configureServerContext(ListenerTls& tls) {
    SSL_CTX* native = tls.context.native_handle();
    // Both bounds are TLS 1.2 because the cipher list applies up to that version only; TLS 1.3
    // suites are set by a different call.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, "PSK-AES128-GCM-SHA256") != 1)
        throw std::runtime_error("makeNetworkListener: the TLS parameters were refused");
    // With tickets, the session cache and renegotiation off, a connection cannot resume an earlier
    // session and skip selectServerKey, nor change its identity later.
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_psk_server_callback(native, selectServerKey);
    // The context keeps a raw pointer to the struct that owns it, so the struct must not be copied
    // or moved afterwards; makeListenerTls puts it on the heap first for that reason.
    SSL_CTX_set_ex_data(native, contextIndex(), &tls);
}

std::shared_ptr<ListenerTls> makeListenerTls(PreSharedKeyTable keys,
                                             std::function<bool(std::uint64_t, std::string_view)> selectKey) {
    auto tls = std::make_shared<ListenerTls>();
    tls->keys = std::move(keys);
    tls->selectKey = std::move(selectKey);
    configureServerContext(*tls);
    return tls;
}

class Connection;

// Connections of one listener that have not completed TLS; touched on the strand only.
struct HandshakeCount {
    // Keyed by addressText. An entry is erased when its count falls to zero, so the map holds only
    // addresses with a handshake under way.
    std::map<std::string, std::size_t> perAddress;
    std::size_t total = 0;
    // Weak, so that waiting here does not keep a connection alive. It is a list because each
    // connection keeps an iterator to its own entry, which must survive the removal of others.
    std::list<std::weak_ptr<Connection>> oldestFirst;
};

std::string addressText(const tcp::socket& socket) {
    beast::error_code error;
    auto address = socket.remote_endpoint(error).address();
    // The peer may be gone already. Such sockets all count under the empty string.
    if (error) return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    // An IPv4 peer reaches a dual-stack socket under a mapped IPv6 address; turned back above, it
    // counts under the same text on either kind of socket.
    return address.to_string();
}

// One accepted socket, from waiting for the first byte to the closed stream. Its asynchronous
// operations capture a shared_ptr to it, so it lives at least until their handlers have run. They
// run on the strand because the socket was accepted onto it.
class Connection final : public NetworkConnection, public std::enable_shared_from_this<Connection> {
public:
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    Connection(std::shared_ptr<ListenerTls> tls, tcp::socket socket, runtime::Strand strand,
               std::shared_ptr<HandshakeCount> count, std::string address)
        : tls_(std::move(tls)),
          strand_(strand),
          socket_(std::move(socket)),
          count_(std::move(count)),
          address_(std::move(address)) {
        // The handshake slot is taken on construction and given back by releaseHandshakeSlot when
        // TLS completes, the socket closes or the object dies, whichever comes first.
        ++count_->perAddress[address_];
        ++count_->total;
    }

    ~Connection() override { releaseHandshakeSlot(); }

    // Strand only, once, right after it is made: takes its place in the admission order.
    void enlist() {
        // A separate step from the constructor, where weak_from_this would still give an empty
        // pointer.
        place_ = count_->oldestFirst.insert(count_->oldestFirst.end(), weak_from_this());
    }

    // Strand only: ends the connection at once, its handshake slot free on return.
    void evict() { cancelOnStrand(); }

    void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }

    void start() override {
        // The TLS and WebSocket machinery (tens of kilobytes) is made only once the peer
        // says something, so that idle sockets cost next to nothing.
        socket_->async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](beast::error_code error) { self->peerSpoke(error); });
    }

    NetworkState state() const override { return state_; }
    std::uint64_t sessionID() const override { return sessionID_; }
    bool tlsEstablished() const override {
        // The peer may have our last flight before the write's completion reaches tlsDone.
        return tlsEstablished_ || (ws_ && SSL_is_init_finished(ws_->next_layer().native_handle()) == 1);
    }
    bool handshakeRefused() const override { return handshakeRefused_; }
    const std::string& remoteAddress() const override { return address_; }

    // Only posts, so the socket is still open on return; cancelNow closes it before returning.
    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] { self->cancelOnStrand(); });
    }

    // Touches the members directly, so it belongs on the strand. The state changes at once, but
    // the handler is told through a post and does not run inside the caller.
    void cancelNow() override {
        if (ended()) return;
        closeSocket();
        state_ = NetworkState::cancelled;
        asio::post(strand_, [self = shared_from_this()] { self->report(NetworkState::cancelled, {}); });
    }

    // One receive at a time: the buffer is shared, and a Beast stream allows a single outstanding
    // read. The handler gets a frame or an error, and is not called from within this function.
    void receive(ReceiveHandler handler) override {
        if (state_ != NetworkState::ready) {
            asio::post(strand_, [handler = std::move(handler)] {
                handler(std::nullopt, make_error_code(asio::error::operation_aborted));
            });
            return;
        }
        readBuffer_.clear();
        ws_->async_read(readBuffer_, [self = shared_from_this(), handler = std::move(handler)](
                                         beast::error_code error, std::size_t) {
            // The peer's WebSocket close arrives as a frame without an error, so the caller can
            // tell an orderly end from a lost connection.
            if (error == websocket::error::closed) {
                handler(NetworkFrame{NetworkFrame::Kind::close, {}}, {});
            } else if (error) {
                handler(std::nullopt, error);
            } else {
                NetworkFrame frame{
                    self->ws_->got_text() ? NetworkFrame::Kind::text : NetworkFrame::Kind::binary,
                    beast::buffers_to_string(self->readBuffer_.data())};
                // The payload has been copied into the frame. The buffer's memory goes back now,
                // so that a quiet connection does not hold the size of its last message, and
                // before the handler, which may start the next receive.
                self->readBuffer_.clear();
                self->readBuffer_.shrink_to_fit();
                handler(std::move(frame), {});
            }
        });
    }

    void send(std::string bytes, bool binary, SendHandler done) override {
        // The outbox is touched only in the posted part, and messages leave in the order of their
        // posts.
        asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), binary,
                             done = std::move(done)]() mutable {
            if (self->state_ != NetworkState::ready) {
                if (done) done(make_error_code(asio::error::operation_aborted));
                return;
            }
            // queuedBytes_ includes the message being written. With a limit of 100 and 90 queued,
            // 10 more bytes are taken and 11 end the connection.
            if (self->queuedBytes_ + bytes.size() > maximumQueuedBytes) {
                // A peer that does not read is cut off, not buffered for.
                if (done) done(make_error_code(asio::error::no_buffer_space));
                self->cancelOnStrand();
                return;
            }
            self->queuedBytes_ += bytes.size();
            self->outbox_.push_back(Outgoing{std::move(bytes), binary, std::move(done)});
            // While a write is under way its completion picks this message up; Beast allows one
            // write at a time.
            if (!self->writing_) self->writeNext();
        });
    }

private:
    struct Outgoing {
        std::string bytes;
        bool binary = false;
        SendHandler done;
    };

    bool ended() const { return state_ == NetworkState::failed || state_ == NetworkState::cancelled; }

    void releaseHandshakeSlot() {
        if (!counted_) return;
        // Cleared first, so that later calls from closeSocket or the destructor change nothing.
        counted_ = false;
        --count_->total;
        if (place_) count_->oldestFirst.erase(*place_);
        place_.reset();
        auto found = count_->perAddress.find(address_);
        if (found != count_->perAddress.end() && --found->second == 0) count_->perAddress.erase(found);
    }

    void peerSpoke(beast::error_code error) {
        // The connection may have been evicted or cancelled while the wait was pending.
        if (ended()) return;
        if (error) return fail(error);
        // The socket moves into the stream, and from here closeSocket works on ws_ instead of
        // socket_.
        ws_ = std::make_unique<Stream>(beast::tcp_stream(std::move(*socket_)), tls_->context);
        socket_.reset();
        // Must precede the handshake, as selectServerKey refuses a session without this pointer.
        // The cast is needed because OpenSSL takes a void*; the callback reads the id as const.
        SSL_set_ex_data(ws_->next_layer().native_handle(), sessionIndex(),
                        const_cast<std::uint64_t*>(&sessionID_));
        ws_->next_layer().async_handshake(
            ssl::stream_base::server,
            [self = shared_from_this()](beast::error_code error) { self->tlsDone(error); });
    }

    void tlsDone(beast::error_code error) {
        if (ended()) return;
        if (error) {
            // An error of the SSL category came from the TLS exchange itself, such as an identity
            // without a key, and not from a broken socket. It is set before fail, so the state
            // handler can already ask for it.
            handshakeRefused_ = error.category() == asio::error::get_ssl_category();
            return fail(error);
        }
        tlsEstablished_ = true;
        // Done before the WebSocket upgrade: a peer that has proved its key leaves oldestFirst and
        // can no longer be evicted to make room.
        releaseHandshakeSlot();
        // A longer message makes the read fail, which reaches the receive handler as an error.
        ws_->read_message_max(maximumMessageSize);
        // Each message goes out as a single WebSocket frame.
        ws_->auto_fragment(false);
        ws_->async_accept([self = shared_from_this()](beast::error_code error) { self->upgradeDone(error); });
    }

    void upgradeDone(beast::error_code error) {
        if (ended()) return;
        if (error) return fail(error);
        // Only now do send and receive work; in any earlier state they answer operation_aborted.
        report(NetworkState::ready, {});
    }

    void fail(beast::error_code error) {
        // Closing comes first, so the slot is free and the queued messages have been answered when
        // the state handler hears of the failure.
        closeSocket();
        report(NetworkState::failed, error.message());
    }

    void cancelOnStrand() {
        // A failed connection still passes this test and reports cancelled after failed; a second
        // cancel does nothing.
        if (state_ == NetworkState::cancelled) return;
        closeSocket();
        report(NetworkState::cancelled, {});
    }

    // May run more than once. The socket is shut without a TLS or WebSocket closing message, and
    // operations still pending on it complete with an error.
    void closeSocket() {
        releaseHandshakeSlot();
        beast::error_code ignored;
        if (socket_) {
            socket_->shutdown(tcp::socket::shutdown_both, ignored);
            socket_->close(ignored);
        }
        if (ws_) {
            beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*ws_).socket().close(ignored);
        }
        // Taken out before any done handler runs, so that those handlers meet an outbox already in
        // its final state.
        auto pending = std::move(outbox_);
        outbox_.clear();
        // The message being written completes through its own handler.
        if (writing_ && !pending.empty()) {
            // The write handler pops the front of the outbox, so that entry has to be there when
            // it runs.
            outbox_.push_back(std::move(pending.front()));
            pending.pop_front();
        }
        for (auto& message : pending) {
            // The message being written is not deducted here; its own handler does that.
            queuedBytes_ -= message.bytes.size();
            if (message.done) message.done(make_error_code(asio::error::operation_aborted));
        }
    }

    void report(NetworkState state, const std::string& error) {
        // Set before the call, so a handler that asks for state() sees the new one.
        state_ = state;
        if (handler_) {
            // A copy, because the handler may install another through setStateHandler while it is
            // running.
            auto handler = handler_;
            handler(state, error);
        }
    }

    // Strand only, with no write under way. Each successful write calls it again until the outbox
    // is empty or the connection has ended.
    void writeNext() {
        if (outbox_.empty() || ended()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // Text or binary is a setting of the stream, so it has to be chosen anew before each
        // write.
        ws_->text(!outbox_.front().binary);
        // The buffer refers to the front element. Messages appended meanwhile do not move it, as
        // push_back on a deque leaves existing elements in place.
        ws_->async_write(asio::buffer(outbox_.front().bytes),
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             Outgoing sent = std::move(self->outbox_.front());
                             self->outbox_.pop_front();
                             self->queuedBytes_ -= sent.bytes.size();
                             // Cleared before done runs: if done calls cancelNow, closeSocket must
                             // not take the next queued message for one still being written.
                             self->writing_ = false;
                             if (sent.done) sent.done(error);
                             if (!error) self->writeNext();
                         });
    }

    // Declared before ws_ and so destroyed after it, since the stream's context points back to
    // this struct.
    std::shared_ptr<ListenerTls> tls_;
    runtime::Strand strand_;
    std::optional<tcp::socket> socket_;  // until the peer first speaks
    std::unique_ptr<Stream> ws_;         // from then on
    std::shared_ptr<HandshakeCount> count_;
    const std::string address_;
    bool counted_ = true;
    // The connection's own entry in oldestFirst; unset before enlist and after release.
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> place_;
    beast::flat_buffer readBuffer_;
    std::deque<Outgoing> outbox_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool tlsEstablished_ = false;
    bool handshakeRefused_ = false;
    NetworkState state_ = NetworkState::setup;
    StateHandler handler_;
    const std::uint64_t sessionID_ = nextSessionID.fetch_add(1);
};

// Shortages that can pass once other sockets or memory are released. Only these are reported as
// waiting.
bool outOfResources(const beast::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == boost::system::errc::too_many_files_open_in_system;
}

// Owns the listening socket and decides who gets a handshake slot. It runs one accept at a time,
// starting the next after the last socket was admitted or refused, or after a pause.
class Listener final : public NetworkListener, public std::enable_shared_from_this<Listener> {
public:
    Listener(runtime::Strand strand, std::shared_ptr<ListenerTls> tls, Handlers handlers,
             HandshakeLimits limits)
        : strand_(strand),
          acceptor_(strand),
          pause_(strand),
          tls_(std::move(tls)),
          handlers_(std::move(handlers)),
          limits_(limits) {}

    void bind(const std::string& address, std::uint16_t port) {
        tcp::endpoint endpoint(asio::ip::make_address(address), port);
        beast::error_code error;
        acceptor_.open(endpoint.protocol(), error);
        // Only the IPv6 wildcard falls back to IPv4. A specific IPv6 address has no equivalent
        // there, so it throws below.
        if (error == asio::error::address_family_not_supported && endpoint.address().is_v6() &&
            endpoint.address().is_unspecified()) {
            // A machine without IPv6: every IPv4 interface instead.
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor_.open(endpoint.protocol());
        } else if (error) {
            throw beast::system_error(error);
        }
        // Lets a restarted host bind the port while old connections still linger in the system.
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        // One socket then serves IPv4 and IPv6 phones alike.
        if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // Read back because port 0 lets the system choose one.
        port_ = acceptor_.local_endpoint().port();
    }

    void start() override {
        // Posted, so the state handler does not run inside start.
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->cancelled_) self->report(ListenerState::ready, {});
        });
        acceptNext();
    }

    void setStateHandler(std::function<void(ListenerState, const std::string&)> handler) override {
        handlers_.state = std::move(handler);
    }

    std::uint16_t port() const override { return port_; }

    void replaceKeys(PreSharedKeyTable keys,
                     std::function<bool(std::uint64_t, std::string_view)> selectKey) override {
        // The new keys are set up completely before tls_ changes, so the old ones stay in force if
        // that throws. Connections accepted earlier hold their own reference to the old struct.
        tls_ = makeListenerTls(std::move(keys), std::move(selectKey));
    }

    std::size_t handshakesInProgress() const override { return count_->total; }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->cancelled_) return;
            // Set before the acceptor closes and the timer stops: both then run their pending
            // handlers, which see the flag and do not accept again. Connections already accepted
            // are left alone.
            self->cancelled_ = true;
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->pause_.cancel();
            self->report(ListenerState::cancelled, {});
        });
    }

private:
    void acceptNext() {
        acceptor_.async_accept(
            strand_, [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                if (self->cancelled_) return;
                // The peer gave up before it was accepted, which says nothing about this host, so
                // there is no pause.
                if (error == asio::error::connection_aborted) return self->acceptNext();
                if (error) {
                    // Out of descriptors or memory, or any other refusal: accepting pauses a
                    // moment and goes on; the listening socket stays.
                    self->pauseAccepting(error);
                    return;
                }
                self->admit(std::move(socket));
                self->acceptNext();
            });
    }

    void pauseAccepting(const beast::error_code& error) {
        // A shortage is reported once, not again after each pause, until a socket is accepted.
        if (outOfResources(error) && !reportedExhaustion_) {
            reportedExhaustion_ = true;
            report(ListenerState::waiting, error.message());
        }
        // Without the pause a lasting error would fail again at once and keep the strand busy.
        pause_.expires_after(limits_.resourcePause);
        pause_.async_wait([self = shared_from_this()](beast::error_code) {
            if (!self->cancelled_) self->acceptNext();
        });
    }

    void admit(tcp::socket socket) {
        // An accepted socket shows that the shortage is over.
        if (reportedExhaustion_) {
            reportedExhaustion_ = false;
            report(ListenerState::ready, {});
        }
        std::string address = addressText(socket);
        const auto fromThere = count_->perAddress.find(address);
        // Checked before making room, so an address at its own limit cannot evict others. With a
        // limit of 3, a fourth unfinished handshake is closed; connections past TLS do not count.
        if (fromThere != count_->perAddress.end() && fromThere->second >= limits_.perAddress) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        // When all places are taken the oldest waiting connection makes room, so that sockets
        // held idle from many addresses cannot keep phones out for good.
        while (count_->total >= limits_.total) {
            std::shared_ptr<Connection> oldest;
            for (const auto& waiting : count_->oldestFirst)
                if ((oldest = waiting.lock())) break;
            // Eviction frees the slot before it returns. With a total of 2 and A and B waiting, C
            // evicts A, the count falls to 1 and C takes the place. If the count does not fall,
            // the loop ends and the newcomer is refused.
            const std::size_t before = count_->total;
            if (oldest) oldest->evict();
            if (count_->total == before) break;
        }
        if (count_->total >= limits_.total) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto connection =
            std::make_shared<Connection>(tls_, std::move(socket), strand_, count_, std::move(address));
        // Must come before the accept handler, which may call cancelNow: an entry made after that
        // release would stay in the list.
        connection->enlist();
        // Without an accept handler the connection dies here, and its destructor returns the slot.
        if (handlers_.accept) handlers_.accept(std::move(connection));
    }

    void report(ListenerState state, const std::string& error) {
        if (handlers_.state) {
            // Copied, as the handler may replace itself through setStateHandler.
            auto handler = handlers_.state;
            handler(state, error);
        }
    }

    runtime::Strand strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    std::shared_ptr<ListenerTls> tls_;
    Handlers handlers_;
    const HandshakeLimits limits_;
    // Shared with the connections, which may still have a slot to give back after the listener is
    // gone.
    std::shared_ptr<HandshakeCount> count_ = std::make_shared<HandshakeCount>();
    std::uint16_t port_ = 0;
    bool cancelled_ = false;
    bool reportedExhaustion_ = false;
};

}  // namespace

std::shared_ptr<NetworkListener> makeNetworkListener(runtime::Strand strand, const std::string& address,
                                                     std::uint16_t port, PreSharedKeyTable keys,
                                                     NetworkListener::Handlers handlers,
                                                     HandshakeLimits limits) {
    // selectKey is copied here, before the next line moves the handlers away.
    auto tls = makeListenerTls(std::move(keys), handlers.selectKey);
    auto listener = std::make_shared<Listener>(strand, std::move(tls), std::move(handlers), limits);
    // Throws when the address cannot be parsed or bound, so a returned listener already holds its
    // port. Accepting begins with start.
    listener->bind(address, port);
    return listener;
}

}  // namespace moravel::link
