// moravel-phone: a phone of the command line, for tests and for trying a host.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assistant/json_value.h"
#include "cli/phone_client.h"
#include "wire/host_file.h"
#include "link/psk.h"

namespace {

using namespace moravel;

constexpr const char* usage =
    "usage: moravel-phone derive-key --code C --host-id UUID\n"
    "       moravel-phone pair --host H --port P --code C --host-id UUID --state DIR\n"
    "       moravel-phone hello --host H --port P --state DIR\n"
    "       moravel-phone look --host H --port P --state DIR [--model ID] [--out DIR] --photo FILE QUESTION\n"
    "       moravel-phone job --host H --port P --state DIR --kind KIND --params JSON [--input FILE ...] "
    "[--out DIR]\n"
    "       moravel-phone attach --host H --port P --state DIR [--out DIR] ID\n"
    "       moravel-phone cancel --host H --port P --state DIR ID\n"
    "       moravel-phone drop --host H --port P --state DIR SESSION\n"
    "Requests print each message of the host as one JSON line; result files go to --out (default .).\n";

// How long a request may wait for the host's next message.
constexpr auto requestTimeout = std::chrono::minutes(10);

struct Arguments {
    std::map<std::string, std::vector<std::string>> options;  // "--name value", repeatable
    std::vector<std::string> positional;
};

// The words after the command.
std::optional<Arguments> readArguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return std::nullopt;
            arguments.options[word.substr(2)].push_back(argv[++i]);
        } else {
            arguments.positional.push_back(word);
        }
    }
    return arguments;
}

std::optional<std::string> optional(const Arguments& arguments, const std::string& name) {
    auto it = arguments.options.find(name);
    if (it == arguments.options.end()) return std::nullopt;
    if (it->second.size() != 1) throw cli::PhoneClientError("--" + name + " is given more than once");
    return it->second.front();
}

std::string required(const Arguments& arguments, const std::string& name) {
    auto value = optional(arguments, name);
    if (!value) throw cli::PhoneClientError("missing --" + name);
    return *value;
}

std::vector<std::string> repeated(const Arguments& arguments, const std::string& name) {
    auto it = arguments.options.find(name);
    return it == arguments.options.end() ? std::vector<std::string>{} : it->second;
}

// The one positional argument of a command.
std::string single(const Arguments& arguments, const char* what) {
    if (arguments.positional.size() != 1)
        throw cli::PhoneClientError(std::string("give exactly one ") + what);
    return arguments.positional.front();
}

wire::UUID uuidArgument(const std::string& text, const std::string& what) {
    auto id = wire::UUID::parse(text);
    if (!id) throw cli::PhoneClientError(what + " is not a UUID");
    return *id;
}

std::uint16_t port(const Arguments& arguments) {
    const std::string text = required(arguments, "port");
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size() && value > 0 && value <= 65535) return static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
    }
    throw cli::PhoneClientError("--port is not a port number");
}

std::string code(const Arguments& arguments) {
    const std::string text = required(arguments, "code");
    if (text.size() != 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw cli::PhoneClientError("--code must be six digits");
    return text;
}

std::unique_ptr<cli::PhoneConnection> openGreeted(const Arguments& arguments) {
    const auto phone = cli::loadCredentials(required(arguments, "state"));
    return cli::openGreeted(required(arguments, "host"), port(arguments), phone, requestTimeout);
}

// Prints the host's messages about the request; 0 when it ended well.
int follow(cli::PhoneConnection& connection, const wire::UUID& requestId, const Arguments& arguments) {
    const bool ok = cli::followRequest(connection, requestId, optional(arguments, "out").value_or("."),
                                       [](const std::string& line) { std::cout << line << std::endl; });
    return ok ? 0 : 1;
}

int look(const Arguments& arguments) {
    const std::filesystem::path photo = required(arguments, "photo");
    wire::HostLook request;
    request.requestId = wire::UUID::random();
    request.modelId = optional(arguments, "model").value_or("");
    request.question = single(arguments, "QUESTION");
    request.image = cli::describeLocalFile(photo);
    auto connection = openGreeted(arguments);
    connection->sendText(wire::HostMessage(request).encode());
    cli::sendFileBytes(*connection, photo);
    return follow(*connection, request.requestId, arguments);
}

int job(const Arguments& arguments) {
    wire::HostJobStart request;
    request.requestId = wire::UUID::random();
    const std::string kind = required(arguments, "kind");
    const auto parsedKind = wire::parseHostJobKind(kind);
    if (!parsedKind) throw cli::PhoneClientError("--kind " + kind + " is not a job kind");
    request.kind = *parsedKind;
    try {
        request.params = assistant::JSONValue::parse(required(arguments, "params"));
    } catch (const assistant::JSONValueError&) {
        throw cli::PhoneClientError("--params is not JSON");
    }
    const auto inputs = repeated(arguments, "input");
    for (const auto& input : inputs) request.inputs.push_back(cli::describeLocalFile(input));
    if (!arguments.positional.empty()) throw cli::PhoneClientError("job takes no positional arguments");
    auto connection = openGreeted(arguments);
    connection->sendText(wire::HostMessage(request).encode());
    for (const auto& input : inputs) cli::sendFileBytes(*connection, input);
    std::cerr << "job " << request.requestId.uuidString() << "\n";
    return follow(*connection, request.requestId, arguments);
}

int attach(const Arguments& arguments) {
    const auto id = uuidArgument(single(arguments, "job ID"), "ID");
    auto connection = openGreeted(arguments);
    connection->sendText(wire::HostMessage(wire::HostJobAttach{id}).encode());
    return follow(*connection, id, arguments);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    const auto arguments = readArguments(argc, argv);
    if (!arguments) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        if (command == "derive-key") {
            std::cout << wire::lowercaseHex(link::pairingKey(
                             code(*arguments), uuidArgument(required(*arguments, "host-id"), "--host-id")))
                      << "\n";
        } else if (command == "pair") {
            const auto phone =
                cli::pairWithHost(required(*arguments, "host"), port(*arguments), code(*arguments),
                                  uuidArgument(required(*arguments, "host-id"), "--host-id"));
            cli::saveCredentials(required(*arguments, "state"), phone);
            std::cout << phone.clientId.uuidString() << "\n";
        } else if (command == "hello") {
            const auto phone = cli::loadCredentials(required(*arguments, "state"));
            std::cout << cli::helloHost(required(*arguments, "host"), port(*arguments), phone).text << "\n";
        } else if (command == "look") {
            return look(*arguments);
        } else if (command == "job") {
            return job(*arguments);
        } else if (command == "attach") {
            return attach(*arguments);
        } else if (command == "cancel") {
            const auto id = uuidArgument(single(*arguments, "request ID"), "ID");
            openGreeted(*arguments)->sendText(wire::HostMessage(wire::HostCancel{id}).encode());
        } else if (command == "drop") {
            const auto id = uuidArgument(single(*arguments, "SESSION"), "SESSION");
            openGreeted(*arguments)->sendText(wire::HostMessage(wire::HostSessionDrop{id}).encode());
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
