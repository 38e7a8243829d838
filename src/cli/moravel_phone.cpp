// moravel-phone: a phone of the command line, for tests and for trying a host.
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/phone_client.h"
#include "link/host_file.h"
#include "link/psk.h"

namespace {

using namespace moravel;

constexpr const char* usage =
    "usage: moravel-phone derive-key --code C --host-id UUID\n"
    "       moravel-phone pair --host H --port P --code C --host-id UUID --state DIR\n"
    "       moravel-phone hello --host H --port P --state DIR\n";

// "--name value" pairs after the command.
std::optional<std::map<std::string, std::string>> readOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) return std::nullopt;
        options[name.substr(2)] = argv[i + 1];
    }
    return options;
}

std::string required(const std::map<std::string, std::string>& options, const std::string& name) {
    auto it = options.find(name);
    if (it == options.end()) throw cli::PhoneClientError("missing --" + name);
    return it->second;
}

link::UUID hostID(const std::map<std::string, std::string>& options) {
    auto id = link::UUID::parse(required(options, "host-id"));
    if (!id) throw cli::PhoneClientError("--host-id is not a UUID");
    return *id;
}

std::uint16_t port(const std::map<std::string, std::string>& options) {
    const std::string text = required(options, "port");
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size() && value > 0 && value <= 65535) return static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
    }
    throw cli::PhoneClientError("--port is not a port number");
}

std::string code(const std::map<std::string, std::string>& options) {
    const std::string text = required(options, "code");
    if (text.size() != 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw cli::PhoneClientError("--code must be six digits");
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    const auto options = readOptions(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        if (command == "derive-key") {
            std::cout << link::lowercaseHex(link::pairingKey(code(*options), hostID(*options))) << "\n";
        } else if (command == "pair") {
            const auto phone = cli::pairWithHost(required(*options, "host"), port(*options), code(*options),
                                                 hostID(*options));
            cli::saveCredentials(required(*options, "state"), phone);
            std::cout << phone.clientId.uuidString() << "\n";
        } else if (command == "hello") {
            const auto phone = cli::loadCredentials(required(*options, "state"));
            std::cout << cli::helloHost(required(*options, "host"), port(*options), phone).text << "\n";
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "moravel-phone: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
