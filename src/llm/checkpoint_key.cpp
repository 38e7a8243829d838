/*
 * Reduces what a checkpoint depends on to SHA-256 text, in-memory hash values, file names and
 * JSON. The model file fingerprint, the tool and template hashes and the prefix file stem all go
 * through sha256Hex. The hash values nest, a key's starting from its kind's and folding in its
 * identity's. The JSON functions nest the same way, since nlohmann finds the kind and identity
 * overloads by argument type, so each to_json and its from_json must agree on field names.
 */
#include "llm/checkpoint_key.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "assistant/json_value.h"
#include "models/hash_combine.h"
#include "wire/host_file.h"

namespace moravel::llm {

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256Hex: the digest failed");
    return wire::lowercaseHex(std::span<const std::uint8_t>(digest, length));
}

namespace {

// The shortest decimal text that reads back to the same double, always with a decimal point.
std::string shortestDecimal(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // A value such as 5 prints as "5" and becomes "5.0"; 0.5, 1e+20, inf and nan already hold one
    // of these characters and stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::optional<std::string> modelFileFingerprint(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(file, error);
    if (error) return std::nullopt;
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) return std::nullopt;
    // Near 1.7e9 seconds a double resolves about a quarter of a microsecond, so times closer
    // together than that can give the same text.
    const double seconds =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    // The name is the one passed in, while size, time and file number belong to the resolved
    // target. Two differently named links to one model therefore get different fingerprints.
    return sha256Hex(file.filename().string() + "|" + std::to_string(info.st_size) + "|" +
                     shortestDecimal(seconds) + "|" + std::to_string(info.st_ino));
}

std::string toolDefinitionsHash(const std::vector<assistant::ToolDefinition>& tools) {
    std::string joined;
    bool first = true;
    for (const assistant::ToolDefinition& tool : tools) {
        std::string text;
        try {
            text = tool.functionObject().jsonText(false);
        } catch (const std::exception&) {
            continue;  // a tool that cannot be written is left out
        }
        // The separator depends on what was written, not on the position in the list: with the
        // second of three tools skipped, the text is the first, one line break and the third. The
        // order of the tools counts, so the same tools rearranged hash differently.
        if (!first) joined += '\n';
        joined += text;
        first = false;
    }
    return sha256Hex(joined);
}

// Neither result points into chatTemplate, so the view stays valid after the template is gone.
std::string_view thinkingSuffix(assistant::ReasoningMode mode, std::string_view chatTemplate) {
    if (mode == assistant::ReasoningMode::fast &&
        chatTemplate.find("enable_thinking") != std::string_view::npos)
        return emptyThinkingBlock;
    return {};
}

std::string templateHash(std::string_view chatTemplate) {
    // Hashing the block in means that changing the constant also changes each identity's template
    // hash, so checkpoints made with the old block no longer match.
    return sha256Hex(std::string(chatTemplate) + "|" + std::string(emptyThinkingBlock));
}

std::size_t CheckpointIdentity::hashValue() const {
    std::size_t seed = 0;
    models::hashField(seed, modelKey);
    models::hashField(seed, engineVersion);
    models::hashField(seed, profileKey);
    models::hashField(seed, templateHash);
    return seed;
}

std::size_t CheckpointKey::Kind::hashValue() const {
    std::size_t seed = 0;
    // Whether there is a conversation goes in first: a static prefix hashes 0 alone, a
    // conversation hashes 1 and then its id.
    models::hashField(seed, conversation ? 1 : 0);
    if (conversation) models::hashField(seed, *conversation);
    return seed;
}

std::size_t CheckpointKey::hashValue() const {
    std::size_t seed = kind.hashValue();
    models::hashCombine(seed, identity.hashValue());
    models::hashField(seed, contentHash);
    models::hashField(seed, toolHash);
    return seed;
}

// The stem covers less than the key. A conversation's depends on its id alone, and a prefix's
// leaves out modelKey, engineVersion and templateHash, so unequal keys can share a stem and equal
// stems do not prove equal keys.
std::string CheckpointKey::fileStem() const {
    if (kind.conversation) {
        std::string text = kind.conversation->uuidString();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "conv-" + text;
    }
    return "prefix-" + sha256Hex(contentHash + "|" + identity.profileKey + "|" + toolHash).substr(0, 40);
}

void to_json(nlohmann::json& json, const CheckpointIdentity& identity) {
    json = {{"modelKey", identity.modelKey},
            {"engineVersion", identity.engineVersion},
            {"profileKey", identity.profileKey},
            {"templateHash", identity.templateHash}};
}

void from_json(const nlohmann::json& json, CheckpointIdentity& identity) {
    json.at("modelKey").get_to(identity.modelKey);
    json.at("engineVersion").get_to(identity.engineVersion);
    json.at("profileKey").get_to(identity.profileKey);
    json.at("templateHash").get_to(identity.templateHash);
}

void to_json(nlohmann::json& json, const CheckpointKey::Kind& kind) {
    if (kind.conversation)
        json = {{"conversation", {{"_0", kind.conversation->uuidString()}}}};
    else
        json = {{"staticPrefix", nlohmann::json::object()}};
}

void from_json(const nlohmann::json& json, CheckpointKey::Kind& kind) {
    if (!json.is_object()) throw assistant::JSONValueError("Invalid number of keys found, expected one.");
    const bool prefix = json.contains("staticPrefix");
    const bool conversation = json.contains("conversation");
    // Equal flags mean both names or neither, so an empty object is refused just like one holding
    // both. Other members are ignored.
    if (prefix == conversation)
        throw assistant::JSONValueError("Invalid number of keys found, expected one.");
    if (prefix) {
        kind = CheckpointKey::Kind::staticPrefix();
        return;
    }
    const nlohmann::json& value = json.at("conversation");
    const auto id = platform::UUID::parse(value.at("_0").get<std::string>());
    // `kind` is assigned only after the id has parsed, so a failure here leaves the caller's value
    // untouched.
    if (!id) throw assistant::JSONValueError("conversation: \"_0\" is not a UUID");
    kind = CheckpointKey::Kind::conversationOf(*id);
}

void to_json(nlohmann::json& json, const CheckpointKey& key) {
    json = {{"kind", key.kind},
            {"identity", key.identity},
            {"contentHash", key.contentHash},
            {"toolHash", key.toolHash}};
}

// Fields are filled in one after another, so a throw partway leaves `key` partly overwritten.
void from_json(const nlohmann::json& json, CheckpointKey& key) {
    json.at("kind").get_to(key.kind);
    json.at("identity").get_to(key.identity);
    json.at("contentHash").get_to(key.contentHash);
    json.at("toolHash").get_to(key.toolHash);
}

}  // namespace moravel::llm
