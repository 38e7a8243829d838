#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace moravel::testing {

// A small HTTPS/1.1 server on 127.0.0.1 with its own certificate authority, made at start in
// `folder` ("ca.pem"); only a client told to trust that file accepts the server. One thread
// per connection, one response per connection.
class HttpsTestServer {
public:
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
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& caFile() const { return caFile_; }
    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

    void setHandler(Handler handler);
    std::vector<Request> requests() const;

    // A file as a download server answers: 200 with all of it, 206 from a "Range: bytes=N-",
    // 416 when N is at or past its end.
    static Response serveFile(const Request& request, const std::filesystem::path& file);

private:
    void acceptLoop();
    void serve(int fd);

    std::filesystem::path caFile_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::condition_variable stopped_;
    Handler handler_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace moravel::testing
