#pragma once

// What an attacker on the same machine does to a host on 127.0.0.1: TCP connections from another
// loopback address and TLS-PSK handshakes with whatever identity and key it likes. Shared by the
// attack tests and the flood benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace moravel::link::testing
