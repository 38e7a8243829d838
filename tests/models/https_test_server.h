#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/loopback_listener.h"

namespace moravel::testing {

// A small HTTPS/1.1 server on a loopback address with its own certificate authority, written
// at start into `folder` (`caFile()`); only a client told to trust that file accepts the
// server. One thread per connection, one response per connection.
class HttpsTestServer {
public:
    struct Identity {
        std::string address = "127.0.0.1";  // any 127.0.0.0/8 address
        // The certificate's subject alternative names; "IP:<address>,DNS:localhost" when empty.
        std::string names;
    };

    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string header(const std::string& name) const {
            auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
    };

    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Served instead of `body`: `length` bytes of the file from `offset` (-1: to its end).
        std::optional<std::filesystem::path> bodyFile;
        std::int64_t offset = 0;
        std::int64_t length = -1;
        // Send this many body bytes, then hold the connection open until the server stops.
        std::optional<std::int64_t> stallAfter;
        // Sleep this long between chunks of 16 KiB (a slow server).
        std::chrono::milliseconds chunkDelay{0};
    };

    using Handler = std::function<Response(const Request&)>;

    HttpsTestServer(const std::filesystem::path& folder, Handler handler);
    HttpsTestServer(const std::filesystem::path& folder, Handler handler, Identity identity);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return listener_.port(); }
    const std::filesystem::path& caFile() const { return caFile_; }
    // "https://<address>:<port>"
    std::string origin() const { return "https://" + address_ + ":" + std::to_string(port()); }
    std::string baseURL() const { return origin() + "/v1/"; }

    void setHandler(Handler handler);
    std::vector<Request> requests() const;

    // A file as a download server answers: 200 with all of it, 206 from a "Range: bytes=N-",
    // 416 when N is at or past its end.
    static Response serveFile(const Request& request, const std::filesystem::path& file);
    static Response redirect(const std::string& location, int status = 302);

    // Writes one file holding the authorities of all `servers`, for a client that trusts them all.
    static std::filesystem::path trustAll(const std::filesystem::path& bundle,
                                          std::initializer_list<const HttpsTestServer*> servers);

private:
    void serve(int fd);

    std::string address_;
    std::filesystem::path caFile_;
    void* context_ = nullptr;  // SSL_CTX
    LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::condition_variable stopped_;
    Handler handler_;
    std::vector<Request> requests_;
};

}  // namespace moravel::testing
