/*
 * Turns inbox records and their items into JSON and back. Writing goes through the ordered JSON
 * type, so keys appear in the order they are assigned below, while reading looks them up by name
 * in whatever order they come. A record converts its items through the item overloads. Whether
 * kind, file name and link fit together is not judged here but in ShareInboxStore::validate.
 */
#include "tools/inbox/share_inbox_records.h"

#include "assistant/json_coding.h"
#include "assistant/json_value.h"
#include "tools/raw_value_json.h"

namespace moravel::tools {

namespace coding = assistant::json_coding;

namespace {

// A missing key is an ordinary result here, unlike with coding::required, but a value that is
// found still has to pass the typed reader.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
    const auto* value = coding::optional(object, key);
    if (!value) return std::nullopt;
    return coding::readString(*value, key);
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key) {
    const auto* value = coding::optional(object, key);
    if (!value) return std::nullopt;
    return coding::readInteger<std::int64_t>(*value, key);
}

}  // namespace

std::string_view title(ShareInboxAction action) {
    static constexpr std::array<std::string_view, 4> titles{"Summarize", "Explain", "Rewrite",
                                                            "Extract Tasks"};
    // Indexed by enumerator value, so the titles must follow the declaration order: rewrite is 2
    // and gives "Rewrite". Stored records use the raw value instead, "extractTasks" and not
    // "Extract Tasks".
    return titles[static_cast<std::size_t>(action)];
}

void to_json(nlohmann::ordered_json& json, const ShareInboxItem& item) {
    json = nlohmann::ordered_json::object();
    json["id"] = coding::uuidText(item.id);
    json["kind"] = std::string(rawValue(item.kind));
    json["displayName"] = item.displayName;
    if (item.fileName) json["fileName"] = *item.fileName;
    if (item.urlString) json["urlString"] = *item.urlString;
    json["byteCount"] = item.byteCount;
    if (item.pixelWidth) json["pixelWidth"] = *item.pixelWidth;
    if (item.pixelHeight) json["pixelHeight"] = *item.pixelHeight;
}

void to_json(nlohmann::ordered_json& json, const ShareInboxRecord& record) {
    json = nlohmann::ordered_json::object();
    json["id"] = coding::uuidText(record.id);
    json["createdAt"] = coding::dateJSON(record.createdAt);
    json["action"] = std::string(rawValue(record.action));
    // An explicit array, because an untouched key would be written as null for an empty list and
    // reading accepts only an array. The reference must not be used once another key is added,
    // since ordered_json keeps its members in a vector that may move them.
    auto& items = json["items"] = nlohmann::ordered_json::array();
    for (const auto& item : record.items) items.push_back(item);
    if (record.preparationSeconds)
        json["preparationSeconds"] = coding::numberJSON(*record.preparationSeconds);
}

void from_json(const nlohmann::json& json, ShareInboxItem& item) {
    coding::expectObject(json, "item");
    // Fields go into a local that is assigned at the end, so a throw half way leaves the caller's
    // item unchanged.
    ShareInboxItem read;
    read.id = coding::readUUID(coding::required(json, "id"), "id");
    read.kind = readRawValue<ShareInboxItemKind>(coding::required(json, "kind"), "kind");
    read.displayName = coding::readString(coding::required(json, "displayName"), "displayName");
    read.fileName = optionalString(json, "fileName");
    read.urlString = optionalString(json, "urlString");
    read.byteCount = coding::readInteger<std::int64_t>(coding::required(json, "byteCount"), "byteCount");
    read.pixelWidth = optionalInteger(json, "pixelWidth");
    read.pixelHeight = optionalInteger(json, "pixelHeight");
    item = std::move(read);
}

void from_json(const nlohmann::json& json, ShareInboxRecord& record) {
    coding::expectObject(json, "record");
    ShareInboxRecord read;
    read.id = coding::readUUID(coding::required(json, "id"), "id");
    read.createdAt = coding::readDate(coding::required(json, "createdAt"), "createdAt");
    read.action = readRawValue<ShareInboxAction>(coding::required(json, "action"), "action");
    const auto& items = coding::required(json, "items");
    // Tested by hand because nlohmann also iterates over other values: an object yields its
    // members and a number yields itself once.
    if (!items.is_array()) throw assistant::JSONValueError("items: expected an array");
    // One unreadable item throws and so fails the whole record.
    for (const auto& item : items) read.items.push_back(item.get<ShareInboxItem>());
    if (const auto* seconds = coding::optional(json, "preparationSeconds"))
        read.preparationSeconds = coding::readDouble(*seconds, "preparationSeconds");
    record = std::move(read);
}

}  // namespace moravel::tools
