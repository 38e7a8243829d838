/*
 * Converts environment sounds to and from JSON and ends handler subscriptions. Reading checks each
 * field in turn and throws on the first bad one; ending a subscription only queues the removal on
 * the main executor.
 */
#include "tools/phone/environment_sound.h"

#include "assistant/json_coding.h"
#include "assistant/json_value.h"
#include "tools/raw_value_json.h"

namespace moravel::tools {

namespace coding = assistant::json_coding;

void to_json(nlohmann::json& json, EnvironmentSoundKind kind) {
    json = std::string(rawValue(kind));
}

void from_json(const nlohmann::json& json, EnvironmentSoundKind& kind) {
    kind = readRawValue<EnvironmentSoundKind>(json, "kind");
}

void to_json(nlohmann::ordered_json& json, const EnvironmentSoundEvent& event) {
    // An ordered_json keeps insertion order, so the keys come out as id, kind, confidence,
    // detectedAt.
    json = nlohmann::ordered_json::object();
    json["id"] = coding::uuidText(event.id);
    json["kind"] = std::string(rawValue(event.kind));
    json["confidence"] = coding::numberJSON(event.confidence);
    json["detectedAt"] = coding::dateJSON(event.detectedAt);
}

void from_json(const nlohmann::json& json, EnvironmentSoundEvent& event) {
    coding::expectObject(json, "event");
    // Fields are gathered in a local value, so an exception partway leaves the caller's event
    // unchanged.
    EnvironmentSoundEvent read;
    read.id = coding::readUUID(coding::required(json, "id"), "id");
    read.kind = coding::required(json, "kind").get<EnvironmentSoundKind>();
    read.confidence = coding::readDouble(coding::required(json, "confidence"), "confidence");
    read.detectedAt = coding::readDate(coding::required(json, "detectedAt"), "detectedAt");
    event = read;
}

EnvironmentSoundSubscription::~EnvironmentSoundSubscription() {
    // The lambda copies bus and id because this object is gone when it runs. Erasing an id that is
    // no longer registered does nothing.
    bus->main->post([bus = bus, id = id] { bus->handlers.erase(id); });
}

}  // namespace moravel::tools
