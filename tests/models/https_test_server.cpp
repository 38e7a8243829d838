/*
 * Answers HTTPS requests on a loopback address with whatever a handler returns. The constructor
 * creates an authority and a server certificate, writes the authority to a file, and starts the
 * listener last. Each connection then runs serve on its own thread: handshake, request head,
 * handler, reply, and sometimes a stall until shutdown. The handler and the recorded requests are
 * shared with the test's thread under lock_. The destructor must wake stalled connections before
 * it joins them, and frees the TLS context after that.
 */
#include "models/https_test_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace moravel::testing {
namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is copied from the issuer's key identifier. The key must therefore be set on the
// certificate, and the authority finished, before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, "extension");
    // Position -1 appends. The certificate takes a copy, so the extension is still freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Without an issuer the certificate is self-signed, and issuerKey must then be the certificate's
// own key. The names are used only for a server certificate. The caller frees the result.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                      bool authority, long serial, const std::string& names = {}) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a client whose clock runs slightly behind does not reject it as
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (authority) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert, signer, NID_subject_alt_name, names.c_str());
        addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        // Other codes still go out with their number; only the phrase is generic.
        default:
            return "Status";
    }
}

// SSL_write takes an int, so a call offers at most 1 MiB, and the loop continues after whatever
// was accepted. False means the connection can no longer be used; a size of zero succeeds without
// a write.
bool writeAll(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

HttpsTestServer::HttpsTestServer(const fs::path& folder, Handler handler)
    : HttpsTestServer(folder, std::move(handler), Identity{}) {}

// The listener is bound in the initializer list, so port() is already valid when the body builds
// the name of the authority file.
HttpsTestServer::HttpsTestServer(const fs::path& folder, Handler handler, Identity identity)
    : address_(identity.address), listener_(address_), handler_(std::move(handler)) {
    // A client that hangs up early would otherwise end the whole process with SIGPIPE on the next
    // write. Ignored, the write fails and writeAll returns false. The setting applies to the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    check(caKey && serverKey, "keys");
    const std::string names = identity.names.empty() ? "IP:" + address_ + ",DNS:localhost" : identity.names;
    X509* ca = makeCertificate(caKey, "Moravel Test CA", nullptr, caKey, true, 1);
    X509* leaf = makeCertificate(serverKey, address_.c_str(), ca, caKey, false, 2, names);

    // One file per server, so that servers sharing a folder keep their own authorities.
    caFile_ = folder / ("ca-" + address_ + "-" + std::to_string(port()) + ".pem");
    FILE* out = std::fopen(caFile_.c_str(), "w");
    check(out != nullptr, "ca file");
    PEM_write_X509(out, ca);
    std::fclose(out);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    check(context != nullptr, "context");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    check(SSL_CTX_use_certificate(context, leaf) == 1, "certificate");
    check(SSL_CTX_use_PrivateKey(context, serverKey) == 1, "key");
    context_ = context;
    // The context keeps its own references to the certificate and key, so the local ones can go.
    // The authority's private key is dropped without ever being written to disk.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
    // Last, because a connection may arrive at once and serve needs context_.
    listener_.start([this](int fd) { serve(fd); });
}

HttpsTestServer::~HttpsTestServer() {
    {
        // Set under the lock so that a stalled thread cannot test the flag, miss the notification
        // and then sleep forever.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    // Joins every connection thread, so nothing uses the context when it is freed below.
    listener_.stop();
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// Takes effect for requests read from now on; a connection that has already copied the old handler
// finishes with it.
void HttpsTestServer::setHandler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void HttpsTestServer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    // Every way out of serve goes through here once. SSL_free does not close a descriptor given by
    // SSL_set_fd, so it is closed separately.
    auto done = [&] {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1) return done();

    std::string head;
    char buffer[4096];
    // Reads up to the blank line that ends the headers, and stops asking for more once 64 KiB have
    // arrived. A request body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return done();
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // For "GET /v1/a HTTP/1.1" the spaces are at 3 and 9, so the target starts at 4 and has 9 - 3
    // - 1 = 5 characters.
    const auto space1 = first.find(' ');
    const auto space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        // An empty line, where the next line break is right at the current position, ends the
        // headers.
        if (end == std::string::npos || end == at) break;
        const std::string line = head.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            // Lower-cased so that lookups such as header("range") work however the client writes
            // the name. A repeated header replaces the earlier value.
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // When the value is nothing but spaces the search returns npos, and erase then removes
            // all of it.
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        at = end + 2;
    }

    // The handler is copied under the lock but called outside it, so a slow one does not hold up
    // other connections and it may itself call setHandler or requests. The request is recorded
    // first, so a client that has its reply can already be found in requests().
    Handler handler;
    {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        handler = handler_;
    }
    const Response response = handler(request);

    std::int64_t length = static_cast<std::int64_t>(response.body.size());
    if (response.bodyFile) {
        // A file of 1000 bytes with offset 400 and length -1 gives 600.
        length = response.length >= 0
                     ? response.length
                     : static_cast<std::int64_t>(fs::file_size(*response.bodyFile)) - response.offset;
    }
    std::string reply =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
    // States the full length even when the body will stall early, so the client keeps waiting for
    // the rest.
    reply += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
    reply += "\r\n";
    if (!writeAll(ssl, reply.data(), reply.size())) return done();

    const std::int64_t limit = response.stallAfter ? std::min(*response.stallAfter, length) : length;
    constexpr std::size_t kChunk = 16 * 1024;
    std::int64_t sent = 0;
    std::ifstream file;
    if (response.bodyFile) {
        file.open(*response.bodyFile, std::ios::binary);
        file.seekg(response.offset);
    }
    std::vector<char> chunk(response.bodyFile ? 1 << 20 : 0);
    // The flag is checked before each chunk, so a slow transfer does not delay shutdown until its
    // end.
    while (sent < limit && !stopping_) {
        std::size_t size = 0;
        const char* data = nullptr;
        if (response.bodyFile) {
            // Without a delay a file goes out in 1 MiB pieces; with one the pieces shrink to 16
            // KiB so that the pauses spread over the transfer.
            size = static_cast<std::size_t>(std::min<std::int64_t>(
                limit - sent,
                response.chunkDelay.count() ? kChunk : static_cast<std::int64_t>(chunk.size())));
            file.read(chunk.data(), static_cast<std::streamsize>(size));
            data = chunk.data();
        } else {
            size = static_cast<std::size_t>(std::min<std::int64_t>(limit - sent, kChunk));
            data = response.body.data() + sent;
        }
        if (!writeAll(ssl, data, size)) return done();
        sent += static_cast<std::int64_t>(size);
        if (response.chunkDelay.count()) std::this_thread::sleep_for(response.chunkDelay);
    }
    // Also reached when the whole body was sent, in which case the connection is just held open.
    // Waiting releases lock_, so other connections carry on.
    if (response.stallAfter) {
        std::unique_lock guard(lock_);
        stopped_.wait(guard, [&] { return stopping_.load(); });
    }
    done();
}

HttpsTestServer::Response HttpsTestServer::serveFile(const Request& request, const fs::path& file) {
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    Response response;
    response.bodyFile = file;
    const std::string range = request.header("range");
    if (range.starts_with("bytes=")) {
        // Parsing stops at the dash: "bytes=100-" gives 100, and a file of 1000 bytes is then
        // answered with "bytes 100-999/1000".
        const std::int64_t start = std::stoll(range.substr(6));
        // A fresh response, so the file set above is not sent; the client learns the size from the
        // header.
        if (start >= size) return Response{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, ""};
        response.status = 206;
        response.offset = start;
        response.headers.emplace_back(
            "Content-Range",
            "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    return response;
}

HttpsTestServer::Response HttpsTestServer::redirect(const std::string& location, int status) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", location);
    response.body = "moved";
    return response;
}

fs::path HttpsTestServer::trustAll(const fs::path& bundle,
                                   std::initializer_list<const HttpsTestServer*> servers) {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    // PEM blocks can simply follow one another in a bundle, so the files are copied one after the
    // other.
    for (const auto* server : servers) out << std::ifstream(server->caFile(), std::ios::binary).rdbuf();
    return bundle;
}

}  // namespace moravel::testing
