#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/host_message.h"
#include "link/uuid.h"

namespace moravel::cli {

// Any failure of the phone client: connection, handshake, protocol or state folder.
class PhoneClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a paired phone keeps: its id (its TLS identity) and its 32-byte key.
struct PhoneCredentials {
    link::UUID clientId;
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
    // The next text message; throws when the host closes or sends binary data.
    std::string receiveText();

private:
    struct Impl;
    explicit PhoneConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Pairs with the code that the host shows and returns the phone's new credentials.
PhoneCredentials pairWithHost(const std::string& host, std::uint16_t port, const std::string& code,
                              const link::UUID& hostID);

// Connects as a paired phone, says hello and returns the welcome's text and record.
struct Greeting {
    std::string text;
    link::HostWelcome welcome;
};
Greeting helloHost(const std::string& host, std::uint16_t port, const PhoneCredentials& phone,
                   const std::string& appBuild = "moravel-phone");

// The state folder ("phone.json", 0600 in a 0700 folder).
void saveCredentials(const std::filesystem::path& folder, const PhoneCredentials& phone);
PhoneCredentials loadCredentials(const std::filesystem::path& folder);

}  // namespace moravel::cli
