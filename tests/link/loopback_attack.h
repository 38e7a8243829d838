#pragma once

// What an attacker on the same machine does to a host on 127.0.0.1: TCP connections from another
// loopback address and TLS-PSK handshakes with whatever identity and key it likes. Shared by the
// attack tests and the flood benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace moravel::link::testing {

// A TCP connection from `source` to 127.0.0.1:`port`, or -1.
inline int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace detail {
inline thread_local std::string offeredIdentity;
inline thread_local std::string offeredKey;

inline unsigned int offer(SSL*, const char*, char* identity, unsigned int maximumIdentity, unsigned char* psk,
                          unsigned int maximumKey) {
    if (offeredIdentity.size() + 1 > maximumIdentity || offeredKey.size() > maximumKey) return 0;
    std::strcpy(identity, offeredIdentity.c_str());
    std::memcpy(psk, offeredKey.data(), offeredKey.size());
    return static_cast<unsigned int>(offeredKey.size());
}
}  // namespace detail

// A client context for strangerHandshake; free it with SSL_CTX_free.
inline SSL_CTX* strangerContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_client_callback(context, detail::offer);
    return context;
}

// One TLS handshake from 127.0.0.2 offering `identity` with `key`; whether it completed.
inline bool strangerHandshake(SSL_CTX* context, std::uint16_t port, const std::string& identity,
                              const std::string& key) {
    const int fd = connectFrom("127.0.0.2", port);
    if (fd < 0) return false;
    detail::offeredIdentity = identity;
    detail::offeredKey = key;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
    return done;
}

// A "pair" handshake from `source` that stops right after the host chose its key: the
// client's key exchange goes out, its proof of the key (change cipher spec and finished) is
// held back for as long as the object lives.
class StalledPairing {
public:
    StalledPairing(std::uint16_t port, const std::string& key, const char* source = "127.0.0.1") : key_(key) {
        fd_ = connectFrom(source, port);
        if (fd_ < 0) return;
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(context_, "PSK-AES128-GCM-SHA256");
        SSL_CTX_set_psk_client_callback(context_, &StalledPairing::offer);
        ssl_ = SSL_new(context_);
        SSL_set_app_data(ssl_, this);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
        SSL_do_handshake(ssl_);
        flush(false);  // the client hello
        // Feed the host's answer until the client has its key exchange ready.
        char buffer[4096];
        while (BIO_pending(out_) == 0) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return;
            BIO_write(in_, buffer, static_cast<int>(got));
            SSL_do_handshake(ssl_);
        }
        flush(true);  // the key exchange, which names the identity
    }
    StalledPairing(const StalledPairing&) = delete;
    StalledPairing& operator=(const StalledPairing&) = delete;
    ~StalledPairing() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Whether the host ended the connection (or answered anything) within `timeout`: it
    // refused the identity, or gave up waiting for the proof.
    bool closedWithin(std::chrono::milliseconds timeout) const {
        if (fd_ < 0) return true;
        pollfd watched{fd_, POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(timeout.count())) != 0;
    }

private:
    static unsigned int offer(SSL* ssl, const char*, char* identity, unsigned int, unsigned char* psk,
                              unsigned int) {
        auto* self = static_cast<StalledPairing*>(SSL_get_app_data(ssl));
        std::strcpy(identity, "pair");
        std::memcpy(psk, self->key_.data(), self->key_.size());
        return static_cast<unsigned int>(self->key_.size());
    }

    // Sends what the client wrote; with `firstRecordOnly`, only its first TLS record.
    void flush(bool firstRecordOnly) {
        std::string bytes(static_cast<std::size_t>(BIO_pending(out_)), '\0');
        BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        if (firstRecordOnly && bytes.size() >= 5) {
            const std::size_t length =
                (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
            bytes.resize(std::min(bytes.size(), 5 + length));
        }
        (void)!::write(fd_, bytes.data(), bytes.size());
    }

    std::string key_;
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

}  // namespace moravel::link::testing
