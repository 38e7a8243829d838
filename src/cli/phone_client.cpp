/*
 * Connects to a host over TLS with a pre-shared key and, on top of it, a WebSocket, and offers
 * pairing, greeting and file transfer as blocking calls. Pairing uses a key derived from the code
 * and yields lasting credentials; later connections use those and must exchange hello and welcome
 * before any request. Text frames carry JSON messages, binary frames carry file bytes that belong
 * to the file announced last. Each network operation runs through one step function that drives a
 * private io_context until the operation ends or times out. Failures detected here are thrown as
 * PhoneClientError.
 */
#include "cli/phone_client.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "wire/base64.h"
#include "wire/host_file.h"
#include "link/psk.h"
#include "link/tls_listener.h"
#include "platform/paths.h"

namespace moravel::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What the key callback offers during the handshake. The SSL object holds only a raw pointer to
// it, so it has to outlive the stream.
struct ClientKey {
    std::string identity;
    std::string key;
};

// One slot number for the whole process, reserved at the first call. Storing and reading the
// pointer must both go through this function, or the callback would look in the wrong slot.
int keyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Called by OpenSSL during the handshake. The return value is the key's length, and 0 means no
// key, which makes the handshake fail.
unsigned int offerKey(SSL* ssl, const char*, char* identity, unsigned int maximumIdentity, unsigned char* psk,
                      unsigned int maximumKey) {
    const auto* offer = static_cast<const ClientKey*>(SSL_get_ex_data(ssl, keyIndex()));
    // The identity is handed over as a C string, so its closing zero must fit too: a UUID of 36
    // characters needs 37 bytes. The key is raw bytes with a separate length and needs no such
    // extra.
    if (offer == nullptr || offer->identity.size() + 1 > maximumIdentity || offer->key.size() > maximumKey)
        return 0;
    std::memcpy(identity, offer->identity.c_str(), offer->identity.size() + 1);
    std::memcpy(psk, offer->key.data(), offer->key.size());
    return static_cast<unsigned int>(offer->key.size());
}

// Configured before any stream is made from it: a stream copies the settings it starts with.
ssl::context makeClientContext() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    // The cipher is a TLS 1.2 suite and the callback below follows the TLS 1.2 form of pre-shared
    // keys, so both version bounds are pinned. With TLS 1.3 allowed, its own suites would apply,
    // which this cipher list does not govern.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, "PSK-AES128-GCM-SHA256") != 1)
        throw PhoneClientError("the TLS parameters were refused");
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_psk_client_callback(native, offerKey);
    return context;
}

}  // namespace

// The member order matters: the stream is built from io and context and points to offer, so it is
// declared after them and destroyed before them.
struct PhoneConnection::Impl {
    explicit Impl(std::chrono::milliseconds timeout) : timeout(timeout) {}

    // Runs one asynchronous step to its end, or fails after the timeout.
    template <typename Start>
    void step(const char* what, Start start) {
        std::optional<beast::error_code> outcome;
        // The handler keeps only the error code and ignores further arguments such as a byte
        // count, so one handler fits connecting, handshakes, reads and writes.
        start([&outcome](beast::error_code error, auto&&...) { outcome = error; });
        // An io_context that has run out of work counts as stopped, and run_for would return at
        // once. The restart makes it usable for the next step.
        io.restart();
        io.run_for(timeout);
        // No outcome means that the handler has not run yet. It holds a reference to the local
        // variable outcome, so closing the socket and running the context again lets the aborted
        // operation call it while that variable still exists. The connection is unusable
        // afterwards.
        if (!outcome) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            io.restart();
            io.run_for(std::chrono::seconds(1));
            throw PhoneClientError(std::string(what) + ": timed out");
        }
        if (*outcome) throw PhoneClientError(std::string(what) + ": " + outcome->message());
    }

    std::chrono::milliseconds timeout;
    asio::io_context io;
    ssl::context context = makeClientContext();
    ClientKey offer;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, context};
    beast::flat_buffer buffer;
};

PhoneConnection::PhoneConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PhoneConnection::~PhoneConnection() = default;

// Connects, performs the TLS handshake and, if upgrade is set, the WebSocket one. Each of these
// steps gets the full timeout, so with ten minutes the three together may take thirty.
std::unique_ptr<PhoneConnection> PhoneConnection::open(const std::string& host, std::uint16_t port,
                                                       const std::string& identity, const std::string& key,
                                                       std::chrono::milliseconds timeout, bool upgrade) {
    auto impl = std::make_unique<Impl>(timeout);
    impl->offer = ClientKey{identity, key};
    // Must happen before the handshake, which is when the callback reads the pointer. It stays
    // valid when impl is moved into the connection, since only the owning pointer moves and the
    // Impl object keeps its address.
    SSL_set_ex_data(impl->ws.next_layer().native_handle(), keyIndex(), &impl->offer);

    tcp::resolver resolver(impl->io);
    beast::error_code error;
    auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (error) throw PhoneClientError("resolve " + host + ": " + error.message());
    auto& ws = impl->ws;
    impl->step("connect", [&](auto done) {
        beast::get_lowest_layer(ws).async_connect(
            endpoints, [done](beast::error_code e, const tcp::endpoint&) mutable { done(e); });
    });
    impl->step("TLS handshake",
               [&](auto done) { ws.next_layer().async_handshake(ssl::stream_base::client, done); });
    // Without the upgrade the connection ends at the TLS layer. The send and receive methods need
    // the WebSocket and do not work on such a connection.
    if (!upgrade) return std::unique_ptr<PhoneConnection>(new PhoneConnection(std::move(impl)));
    // Caps a single incoming message; a longer one makes the read fail instead of growing the
    // buffer without limit.
    ws.read_message_max(link::maximumMessageSize);
    impl->step("WebSocket upgrade", [&](auto done) { ws.async_handshake(host, "/", done); });
    return std::unique_ptr<PhoneConnection>(new PhoneConnection(std::move(impl)));
}

void PhoneConnection::sendText(const std::string& text) {
    // The frame type is a setting of the stream that lasts until changed, so it is set before each
    // write. Otherwise a text sent after file bytes would go out as binary.
    impl_->ws.text(true);
    impl_->step("send", [&](auto done) { impl_->ws.async_write(asio::buffer(text), done); });
}

void PhoneConnection::sendBinary(const std::string& bytes) {
    impl_->ws.binary(true);
    // The buffer only refers to the caller's bytes. That is enough because step does not return
    // before the write has ended or been aborted.
    impl_->step("send", [&](auto done) { impl_->ws.async_write(asio::buffer(bytes), done); });
}

// For exchanges in which only JSON messages are expected. A caller that may also get file bytes
// has to use receive().
std::string PhoneConnection::receiveText() {
    Frame frame = receive();
    if (frame.binary) throw PhoneClientError("receive: the host sent binary data");
    return std::move(frame.bytes);
}

PhoneConnection::Frame PhoneConnection::receive() {
    // Reads append to the buffer, so the previous message is removed first. async_read completes
    // with a whole message even if it came in several frames.
    impl_->buffer.clear();
    impl_->step("receive", [&](auto done) { impl_->ws.async_read(impl_->buffer, done); });
    return Frame{!impl_->ws.got_text(), beast::buffers_to_string(impl_->buffer.data())};
}

// The phone sends nothing after connecting: knowing the key derived from the code and host ID is
// its proof, and the host speaks first. A wrong code gives a different key and already fails in
// the TLS handshake.
PhoneCredentials pairWithHost(const std::string& host, std::uint16_t port, const std::string& code,
                              const wire::UUID& hostID) {
    auto connection =
        PhoneConnection::open(host, port, std::string(link::pairingIdentity), link::pairingKey(code, hostID));
    const auto message = wire::HostMessage::decode(connection->receiveText());
    const auto* paired = message.get<wire::HostPaired>();
    if (paired == nullptr)
        throw PhoneClientError("pair: the host answered \"" + std::string(message.type()) + "\"");
    // Checked before the credentials are returned, so a key of the wrong length is never stored by
    // pair and does not surface later as a failed handshake.
    if (paired->key.size() != link::preSharedKeyLength)
        throw PhoneClientError("pair: the key is not 32 bytes");
    return PhoneCredentials{paired->clientId, paired->key};
}

// Greets the host and lets the connection close on return. The raw text is kept next to the parsed
// welcome so that the hello command can print exactly what the host sent.
Greeting helloHost(const std::string& host, std::uint16_t port, const PhoneCredentials& phone,
                   const std::string& appBuild) {
    auto connection = PhoneConnection::open(host, port, phone.clientId.uuidString(), phone.key);
    connection->sendText(
        wire::HostMessage(wire::HostHello{wire::hostProtocolVersion, phone.clientId, appBuild}).encode());
    const std::string text = connection->receiveText();
    const auto message = wire::HostMessage::decode(text);
    if (const auto* error = message.get<wire::HostError>())
        throw PhoneClientError("hello: " + error->message);
    const auto* welcome = message.get<wire::HostWelcome>();
    if (welcome == nullptr)
        throw PhoneClientError("hello: the host answered \"" + std::string(message.type()) + "\"");
    return Greeting{text, *welcome};
}

// The same greeting as helloHost, but the connection stays open and passes to the caller. The
// welcome text is copied out only if a pointer is given.
std::unique_ptr<PhoneConnection> openGreeted(const std::string& host, std::uint16_t port,
                                             const PhoneCredentials& phone, std::chrono::milliseconds timeout,
                                             std::string* welcome) {
    auto connection = PhoneConnection::open(host, port, phone.clientId.uuidString(), phone.key, timeout);
    connection->sendText(
        wire::HostMessage(wire::HostHello{wire::hostProtocolVersion, phone.clientId, "moravel-phone"})
            .encode());
    const std::string text = connection->receiveText();
    const auto message = wire::HostMessage::decode(text);
    if (const auto* error = message.get<wire::HostError>())
        throw PhoneClientError("hello: " + error->message);
    if (message.get<wire::HostWelcome>() == nullptr)
        throw PhoneClientError("hello: the host answered \"" + std::string(message.type()) + "\"");
    if (welcome != nullptr) *welcome = text;
    return connection;
}

wire::HostFileInfo describeLocalFile(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},     {".png", "image/png"},
        {".heic", "image/heic"},      {".gif", "image/gif"},       {".webp", "image/webp"},
        {".mp4", "video/mp4"},        {".mov", "video/quicktime"}, {".txt", "text/plain"},
        {".json", "application/json"}};
    std::string extension = file.extension().string();
    // Makes the lookup ignore letter case, so "IMG.JPG" is found under ".jpg". The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF. An
    // extension not in the table is sent as plain bytes.
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto type = types.find(extension);
    return wire::sha256HexOfFile(file.filename().string(),
                                 type == types.end() ? "application/octet-stream" : type->second, file);
}

// Sends the file in blocks of at most hostFileFrameLimit bytes. With a limit L, a file of 2L + 5
// bytes goes out as frames of L, L and 5; an empty file sends none.
void sendFileBytes(PhoneConnection& connection, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PhoneClientError("cannot read " + file.string());
    std::string block(static_cast<std::size_t>(wire::hostFileFrameLimit), '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the stream's fail state, yet gcount still
        // tells how much arrived. If the size is an exact multiple of the block, one more read
        // yields 0, and the break avoids an empty frame.
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count == 0) break;
        connection.sendBinary(block.substr(0, count));
    }
    if (in.bad()) throw PhoneClientError("cannot read " + file.string());
}

namespace {

// A host's file name as a plain name inside the results folder.
std::string resultFileName(const std::string& name) {
    // The name comes from the host, so separators are replaced to keep the file in the folder:
    // "../a" becomes ".._a". An empty name, "." and ".." would denote a folder and become "file".
    std::string safe = name;
    for (auto& c : safe)
        if (c == '/' || c == '\0') c = '_';
    if (safe.empty() || safe == "." || safe == "..") safe = "file";
    return safe;
}

// A result file being received: its check and its local copy.
struct IncomingFile {
    IncomingFile(const wire::HostFileHeader& header, std::filesystem::path where)
        : name(header.name), path(std::move(where)), receiver(header.fileInfo()) {}

    std::string name;
    std::filesystem::path path;
    std::ofstream out;
    wire::HostFileReceiver receiver;
};

std::unique_ptr<IncomingFile> startResultFile(const wire::HostFileHeader& header,
                                              const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto file = std::make_unique<IncomingFile>(header, folder / resultFileName(header.name));
    // Opened with trunc, so a result with the same name as an existing file in the folder replaces
    // it.
    file->out.open(file->path, std::ios::binary | std::ios::trunc);
    if (!file->out) throw PhoneClientError("cannot write " + file->path.string());
    return file;
}

void takeResultBytes(IncomingFile& file, const std::string& bytes) {
    try {
        // The receiver checks the bytes before they are written, so a block it refuses does not
        // reach the disk. A failed write is not reported here; it stays in the stream's state
        // until finishResultFile looks at it.
        file.receiver.append(bytes);
    } catch (const wire::HostProtocolError& error) {
        throw PhoneClientError("result file " + file.name + " did not arrive intact: " + error.what());
    }
    file.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void finishResultFile(IncomingFile& file) {
    try {
        file.receiver.finish();
    } catch (const wire::HostProtocolError& error) {
        throw PhoneClientError("result file " + file.name + " did not arrive intact: " + error.what());
    }
    // The flush pushes out buffered bytes, and its result also shows a write that failed earlier,
    // so this one test covers the whole file.
    if (!file.out.flush()) throw PhoneClientError("cannot write " + file.path.string());
}

}  // namespace

// Reads until the request ends: true if it went well, false if the host reported a failure. Broken
// transfers and timeouts throw instead. Text messages are all printed, including those of other
// requests; file bytes go to the folder.
bool followRequest(PhoneConnection& connection, const wire::UUID& requestId,
                   const std::filesystem::path& folder,
                   const std::function<void(const std::string&)>& print) {
    std::unique_ptr<IncomingFile> file;  // the result file whose bytes are coming
    const auto finishIfComplete = [&] {
        if (!file || !file->receiver.isComplete()) return;
        finishResultFile(*file);
        file.reset();
    };
    for (;;) {
        const auto frame = connection.receive();
        if (frame.binary) {
            // Binary frames name no file, so they can only belong to the one now open. Without one
            // there is nowhere to put them.
            if (!file) throw PhoneClientError("the host sent file data without announcing it");
            takeResultBytes(*file, frame.bytes);
            finishIfComplete();
            continue;
        }
        // Messages of other tasks may come between a file's header and its bytes.
        print(frame.bytes);
        const auto message = wire::HostMessage::decode(frame.bytes);
        if (const auto* header = message.get<wire::HostFileHeader>()) {
            // Only one file can be open at a time. A new header before the previous file is
            // complete means that its remaining bytes will not come.
            if (file) throw PhoneClientError("result file " + file->name + " was cut short");
            file = startResultFile(*header, folder);
            // A file announced with no bytes has no binary frame to trigger the check above, so
            // completeness is tested right after the start as well.
            finishIfComplete();
            continue;
        }
        const auto id = message.requestId();
        // Three states: empty while the request goes on, false for failure, true for success. An
        // error without a request ID counts against this request; one that names another request
        // is only printed.
        std::optional<bool> ended;
        if (message.get<wire::HostError>() != nullptr) {
            if (!id || *id == requestId) ended = false;
        } else if (id && *id == requestId) {
            if (const auto* done = message.get<wire::HostJobDone>())
                ended = done->ok;
            else if (message.get<wire::HostTextDone>() != nullptr ||
                     message.get<wire::HostTextCounted>() != nullptr)
                ended = true;
        }
        if (!ended) continue;
        // An ending that arrives while a file is still open is treated as a broken transfer, even
        // if the message itself reports success.
        if (file) throw PhoneClientError("result file " + file->name + " was cut short");
        return *ended;
    }
}

void saveCredentials(const std::filesystem::path& folder, const PhoneCredentials& phone) {
    // The folder is made private before the key is written into it. The key is raw bytes, which
    // need not be valid UTF-8 as a JSON string must be, hence the Base64. The atomic write keeps a
    // failed save from leaving half a record.
    platform::makePrivateDirectory(folder);
    const nlohmann::json record = {{"clientId", phone.clientId.uuidString()},
                                   {"key", wire::base64Encode(phone.key)}};
    platform::writeFileAtomically(folder / "phone.json", record.dump());
}

PhoneCredentials loadCredentials(const std::filesystem::path& folder) {
    std::ifstream file(folder / "phone.json");
    if (!file) throw PhoneClientError("no phone is paired in " + folder.string());
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // falls into the check below. That check tests contains before indexing, because reading a
    // missing key of a const object is undefined.
    const auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (!record.is_object() || !record.contains("clientId") || !record.contains("key") ||
        !record["clientId"].is_string() || !record["key"].is_string())
        throw PhoneClientError("the phone record in " + folder.string() + " is damaged");
    auto id = wire::UUID::parse(record["clientId"].get<std::string>());
    auto key = wire::base64Decode(record["key"].get<std::string>());
    // A well-formed record can still hold text that is not a UUID or not Base64; it gets the same
    // message as a broken one.
    if (!id || !key) throw PhoneClientError("the phone record in " + folder.string() + " is damaged");
    return PhoneCredentials{*id, *key};
}

}  // namespace moravel::cli
