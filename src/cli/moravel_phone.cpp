// moravel-phone: a phone of the command line, for tests and for trying a host.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/model_message.h"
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
    "       moravel-phone chat --host H --port P --state DIR --model ID [--max-tokens N] [--temperature T] "
    "[--top-k K] [--seed S] [--context N] [--session UUID] PROMPT\n"
    "       moravel-phone count --host H --port P --state DIR --model ID [--context N] PROMPT\n"
    "Requests print each message of the host as one JSON line; result files go to --out (default .).\n"
    "chat streams the reply to standard output and its summary to standard error; count prints the\n"
    "prompt's token count.\n";

// How long a request may wait for the host's next message.
constexpr auto requestTimeout = std::chrono::minutes(10);

// The parsed command line. Keys are option names without the dashes, values stay in the order
// given, and names are not checked here: each command looks up the ones it knows.
struct Arguments {
    std::map<std::string, std::vector<std::string>> options;  // "--name value", repeatable
    std::vector<std::string> positional;
};

// The words after the command.
std::optional<Arguments> readArguments(int argc, char** argv) {
    Arguments arguments;
    // Starts at 2 to pass over the program name and the command. "--input a --input b hello"
    // becomes input = [a, b] and positional = [hello].
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) == 0) {
            // An option takes the next word as its value whatever that word looks like, so there
            // are no bare flags. An option at the very end has no value, and the whole line is
            // refused.
            if (i + 1 >= argc) return std::nullopt;
            arguments.options[word.substr(2)].push_back(argv[++i]);
        } else {
            arguments.positional.push_back(word);
        }
    }
    return arguments;
}

// Gives nothing for an absent option and throws for a repeated one, so a command never has to
// choose silently between two values. Options that may repeat are read through repeated() instead.
std::optional<std::string> optional(const Arguments& arguments, const std::string& name) {
    auto it = arguments.options.find(name);
    if (it == arguments.options.end()) return std::nullopt;
    if (it->second.size() != 1) throw cli::PhoneClientError("--" + name + " is given more than once");
    return it->second.front();
}

// Builds on optional(), so a repeated option is refused here as well as a missing one. The
// exception ends up in main, which prints it and exits with 1.
std::string required(const Arguments& arguments, const std::string& name) {
    auto value = optional(arguments, name);
    if (!value) throw cli::PhoneClientError("missing --" + name);
    return *value;
}

// Absence is not an error here: the result is an empty list, and otherwise the values keep their
// command-line order, which job relies on.
std::vector<std::string> repeated(const Arguments& arguments, const std::string& name) {
    auto it = arguments.options.find(name);
    return it == arguments.options.end() ? std::vector<std::string>{} : it->second;
}

// The one positional argument of a command.
std::string single(const Arguments& arguments, const char* what) {
    // Both no word and several words are refused. A prompt or question with spaces therefore has
    // to be quoted in the shell to arrive as one word.
    if (arguments.positional.size() != 1)
        throw cli::PhoneClientError(std::string("give exactly one ") + what);
    return arguments.positional.front();
}

// The parameter what only names the value in the error text, since the same check serves options
// and positional words.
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
        // stoi stops at the first character it cannot use, so the count of characters used must
        // equal the length: "80x" uses 2 of 3 and is refused. The range check comes before the
        // cast, which would otherwise turn 65536 into 0.
        if (used == text.size() && value > 0 && value <= 65535) return static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
    }
    throw cli::PhoneClientError("--port is not a port number");
}

// The code stays text because leading zeros count: "004217" as a number would lose two of its
// digits before the key is derived from it.
std::string code(const Arguments& arguments) {
    const std::string text = required(arguments, "code");
    if (text.size() != 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw cli::PhoneClientError("--code must be six digits");
    return text;
}

// Loads the credentials that pair stored in --state and returns a connection on which the hello
// has already been answered with a welcome, so the caller can send its request at once. The
// timeout applies to each network step, not to the command as a whole.
std::unique_ptr<cli::PhoneConnection> openGreeted(const Arguments& arguments) {
    const auto phone = cli::loadCredentials(required(arguments, "state"));
    return cli::openGreeted(required(arguments, "host"), port(arguments), phone, requestTimeout);
}

// Prints the host's messages about the request; 0 when it ended well.
int follow(cli::PhoneConnection& connection, const wire::UUID& requestId, const Arguments& arguments) {
    // followRequest blocks until the request ends. Each line is flushed as it is printed, so a
    // program reading the output through a pipe sees progress while the request still runs.
    const bool ok = cli::followRequest(connection, requestId, optional(arguments, "out").value_or("."),
                                       [](const std::string& line) { std::cout << line << std::endl; });
    return ok ? 0 : 1;
}

// The request and the photo's description are built before the connection is opened, so a missing
// option or question is reported without contacting the host.
int look(const Arguments& arguments) {
    const std::filesystem::path photo = required(arguments, "photo");
    wire::HostLook request;
    request.requestId = wire::UUID::random();
    request.modelId = optional(arguments, "model").value_or("");
    request.question = single(arguments, "QUESTION");
    request.image = cli::describeLocalFile(photo);
    auto connection = openGreeted(arguments);
    // The request goes first because it carries the photo's description; the binary frames after
    // it hold bare bytes with no name or request ID.
    connection->sendText(wire::HostMessage(request).encode());
    cli::sendFileBytes(*connection, photo);
    return follow(*connection, request.requestId, arguments);
}

// Checks the options and describes the inputs before connecting, then sends the start message, the
// input bytes in order, and follows the job to its end.
int job(const Arguments& arguments) {
    wire::HostJobStart request;
    request.requestId = wire::UUID::random();
    const std::string kind = required(arguments, "kind");
    const auto parsedKind = wire::parseHostJobKind(kind);
    if (!parsedKind) throw cli::PhoneClientError("--kind " + kind + " is not a job kind");
    request.kind = *parsedKind;
    // Only a JSON error is reworded here. A missing --params throws a different exception type and
    // passes through with its own message.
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
    // The bytes must go in the same order as the descriptions in request.inputs: the frames do not
    // say which file they belong to, so order is the only thing that pairs them.
    for (const auto& input : inputs) cli::sendFileBytes(*connection, input);
    // The ID goes to standard error to keep standard output to JSON lines. It is the value that
    // attach and cancel take later.
    std::cerr << "job " << request.requestId.uuidString() << "\n";
    return follow(*connection, request.requestId, arguments);
}

// Uses the job's own ID as the request ID to follow, so the messages that end this command are
// those carrying the ID that job printed.
int attach(const Arguments& arguments) {
    const auto id = uuidArgument(single(arguments, "job ID"), "ID");
    auto connection = openGreeted(arguments);
    connection->sendText(wire::HostMessage(wire::HostJobAttach{id}).encode());
    return follow(*connection, id, arguments);
}

// T is taken from the fallback, so an option is read in the type of the setting it replaces. The
// text must be used up entirely: for an integer setting "0.5" stops after 1 of 3 characters and is
// refused, while a floating-point one accepts it.
template <typename T>
T number(const Arguments& arguments, const std::string& name, T fallback) {
    const auto text = optional(arguments, name);
    if (!text) return fallback;
    try {
        std::size_t used = 0;
        T value;
        if constexpr (std::is_floating_point_v<T>)
            value = static_cast<T>(std::stod(*text, &used));
        else
            value = static_cast<T>(std::stoll(*text, &used));
        if (used == text->size()) return value;
    } catch (const std::exception&) {
    }
    throw cli::PhoneClientError("--" + name + " is not a number");
}

// A one-message request with the standard settings and the options given.
wire::HostInferenceRequest inferenceRequest(const Arguments& arguments) {
    wire::HostInferenceRequest request;
    assistant::ModelMessage message;
    message.id = wire::UUID::random();
    message.role = assistant::MessageRole::user;
    message.content = single(arguments, "PROMPT");
    message.createdAt = assistant::Date::from(std::chrono::system_clock::now());
    request.messages.push_back(std::move(message));
    request.settings = assistant::GenerationSettings::standard();
    auto& settings = request.settings;
    // Each setting is its own fallback, so an option that is not given leaves the standard value
    // untouched.
    settings.contextSize = number(arguments, "context", settings.contextSize);
    settings.maximumOutputTokens = number(arguments, "max-tokens", settings.maximumOutputTokens);
    settings.temperature = number(arguments, "temperature", settings.temperature);
    settings.topK = number(arguments, "top-k", settings.topK);
    // The seed is assigned only when given. Without this test the fallback 0 would replace
    // whatever the standard settings hold.
    if (optional(arguments, "seed")) settings.seed = number<std::uint32_t>(arguments, "seed", 0);
    return request;
}

// The cast drops the fraction rather than rounding: 12.9 prints as "12 ms".
std::string milliseconds(double ms) { return std::to_string(static_cast<long long>(ms)) + " ms"; }

// The reply's text to standard output as it comes, the summary to standard error.
int chat(const Arguments& arguments) {
    wire::HostTextGenerate request;
    request.requestId = wire::UUID::random();
    // A given --session puts this request in an existing session; otherwise a fresh ID starts a
    // separate one. The same ID is what drop takes.
    request.sessionId = optional(arguments, "session") ? uuidArgument(*optional(arguments, "session"), "--session")
                                                       : wire::UUID::random();
    request.modelId = required(arguments, "model");
    request.request = inferenceRequest(arguments);
    auto connection = openGreeted(arguments);
    // Printed before the request is sent, so the ID is at hand for cancel while the reply is still
    // streaming.
    std::cerr << "request " << request.requestId.uuidString() << std::endl;
    connection->sendText(wire::HostMessage(request).encode());
    for (;;) {
        const auto message = wire::HostMessage::decode(connection->receiveText());
        // Skips messages that name another request. One without a request ID passes on, so a
        // general error from the host ends the command instead of leaving it waiting.
        if (message.requestId() && *message.requestId() != request.requestId) continue;
        if (const auto* delta = message.get<wire::HostTextDelta>()) {
            // Flushed piece by piece, because a piece of text often has no line end that would
            // make a terminal show it.
            std::cout << delta->text << std::flush;
        } else if (const auto* done = message.get<wire::HostTextDone>()) {
            std::cout << std::endl;
            std::cerr << "stop " << wire::rawValue(done->stopReason) << ", " << done->promptTokens << " prompt ("
                      << done->cachedTokens << " reused), " << done->generatedTokens << " generated, prefill "
                      << milliseconds(done->prefillMs) << ", decode " << milliseconds(done->decodeMs);
            // The first-token time is optional in the message and is left out of the summary when
            // absent.
            if (done->firstTokenMs) std::cerr << ", first token " << milliseconds(*done->firstTokenMs);
            std::cerr << ", load " << milliseconds(done->loadMs) << std::endl;
            return 0;
        } else if (const auto* error = message.get<wire::HostError>()) {
            std::cerr << "error " << wire::rawValue(error->code) << ": " << error->message << std::endl;
            return 1;
        }
    }
}

// Builds the same kind of request as chat, but waits for a single number and generates no text.
// Only that number reaches standard output, which suits use in scripts.
int count(const Arguments& arguments) {
    wire::HostTextCount request;
    request.requestId = wire::UUID::random();
    request.modelId = required(arguments, "model");
    request.request = inferenceRequest(arguments);
    auto connection = openGreeted(arguments);
    connection->sendText(wire::HostMessage(request).encode());
    for (;;) {
        const auto message = wire::HostMessage::decode(connection->receiveText());
        // The same filter as in chat: other requests' messages are skipped, those without an ID
        // are looked at.
        if (message.requestId() && *message.requestId() != request.requestId) continue;
        if (const auto* counted = message.get<wire::HostTextCounted>()) {
            std::cout << counted->tokens << std::endl;
            return 0;
        }
        if (const auto* error = message.get<wire::HostError>()) {
            std::cerr << "error " << wire::rawValue(error->code) << ": " << error->message << std::endl;
            return 1;
        }
    }
}

}  // namespace

// Exit codes: 2 with the usage text for a missing or unknown command or an option without its
// value, 1 for a failure reported as an exception or by the host, 0 otherwise.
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
    // The helpers report bad options, refused connections and damaged records by throwing, so this
    // one block turns them into a single line on standard error.
    try {
        if (command == "derive-key") {
            // Works without a network: it prints in hex the key that pair would use for the same
            // code and host ID, which allows a comparison with the host's own derivation.
            std::cout << wire::lowercaseHex(link::pairingKey(
                             code(*arguments), uuidArgument(required(*arguments, "host-id"), "--host-id")))
                      << "\n";
        } else if (command == "pair") {
            const auto phone =
                cli::pairWithHost(required(*arguments, "host"), port(*arguments), code(*arguments),
                                  uuidArgument(required(*arguments, "host-id"), "--host-id"));
            // Saved before the client ID is printed, so a printed ID means that the credentials
            // are on disk for the later commands.
            cli::saveCredentials(required(*arguments, "state"), phone);
            std::cout << phone.clientId.uuidString() << "\n";
        } else if (command == "hello") {
            const auto phone = cli::loadCredentials(required(*arguments, "state"));
            std::cout << cli::helloHost(required(*arguments, "host"), port(*arguments), phone).text << "\n";
        } else if (command == "look") {
            return look(*arguments);
        } else if (command == "chat") {
            return chat(*arguments);
        } else if (command == "count") {
            return count(*arguments);
        } else if (command == "job") {
            return job(*arguments);
        } else if (command == "attach") {
            return attach(*arguments);
        } else if (command == "cancel") {
            const auto id = uuidArgument(single(*arguments, "request ID"), "ID");
            // The temporary connection lives until the end of this statement, long enough for the
            // send to finish. No answer is awaited, so exit code 0 means that the message was
            // sent, not that the request has stopped.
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
