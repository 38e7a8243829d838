#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "wire/host_message.h"
#include "wire/uuid.h"

namespace moravel::cli {

// Any failure of the phone client: connection, handshake, protocol or state folder.
class PhoneClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a paired phone keeps: its id (its TLS identity) and its 32-byte key.
struct PhoneCredentials {
    wire::UUID clientId;
    std::string key;
    friend bool operator==(const PhoneCredentials&, const PhoneCredentials&) = default;
};

// One TLS 1.2 PSK connection to a host, carrying WebSocket messages. Every operation gives up
// after the connection's timeout.
class PhoneConnection {
public:
    // `upgrade` false stops after the TLS handshake (a peer that never speaks WebSocket).
    static std::unique_ptr<PhoneConnection> open(const std::string& host, std::uint16_t port,
                                                 const std::string& identity, const std::string& key,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                 bool upgrade = true);
    ~PhoneConnection();

    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    // The next text message; throws when the host closes or sends binary data.
    std::string receiveText();

    // One complete message from the host.
    struct Frame {
        bool binary = false;
        std::string bytes;
    };
    // The next message, text or binary; throws when the host closes.
    Frame receive();

private:
    struct Impl;
    explicit PhoneConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Pairs with the code that the host shows and returns the phone's new credentials.
PhoneCredentials pairWithHost(const std::string& host, std::uint16_t port, const std::string& code,
                              const wire::UUID& hostID);

// Connects as a paired phone, says hello and returns the welcome's text and record.
struct Greeting {
    std::string text;
    wire::HostWelcome welcome;
};
Greeting helloHost(const std::string& host, std::uint16_t port, const PhoneCredentials& phone,
                   const std::string& appBuild = "moravel-phone");

// Connects as a paired phone and says hello; the welcome's text goes to `welcome` when given.
std::unique_ptr<PhoneConnection> openGreeted(const std::string& host, std::uint16_t port,
                                             const PhoneCredentials& phone,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             std::string* welcome = nullptr);

// Describes a local file for an announcement: its file name, a MIME type from its extension,
// its size and SHA-256.
wire::HostFileInfo describeLocalFile(const std::filesystem::path& file);

// Sends a file's bytes as binary messages of at most 16 MiB each.
void sendFileBytes(PhoneConnection& connection, const std::filesystem::path& file);

// Reads the host's messages about one request until it ends ("text.done", a token count,
// "job.done", or an "error" for it or for no request). Each message goes to `print` as its JSON
// text; each result file ("file" and its binary messages, other messages possibly between
// them) is checked against its size and digest and saved in `folder` under its name made safe.
// Returns false when the request ended with an error or a failed job; throws PhoneClientError
// when a result file did not arrive intact.
bool followRequest(PhoneConnection& connection, const wire::UUID& requestId,
                   const std::filesystem::path& folder, const std::function<void(const std::string&)>& print);

// The state folder ("phone.json", 0600 in a 0700 folder).
void saveCredentials(const std::filesystem::path& folder, const PhoneCredentials& phone);
PhoneCredentials loadCredentials(const std::filesystem::path& folder);

}  // namespace moravel::cli
