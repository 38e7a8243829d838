/*
 * Converts automation rules to and from JSON and describes the four automation tools to the model.
 * Decoding works from the outside in: a trigger or action first picks its case key, then reads the
 * payload under that key, and bad input ends in a thrown error. The tool half is separate:
 * property schemas are built once, combined into definitions and returned by reference. The two
 * halves use different names and units, such as "repeats" in the rule JSON and "repeat" in a tool
 * call, so neither form can stand in for the other.
 */
#include "tools/automation_tools.h"

#include <nlohmann/json.hpp>

#include "assistant/json_coding.h"
#include "tools/family_schema.h"

namespace moravel::tools {

using assistant::enumPropertySchema;
using assistant::JSONValue;
using assistant::JSONValueError;
using assistant::stringPropertySchema;
using assistant::ToolRisk;
using detail::makeDefinition;
namespace coding = assistant::json_coding;

namespace {

// Takes the value itself, not the object that holds it; callers look the key up first, and here it
// names the field in error messages.
template <RawValueEnum E>
E readRaw(const nlohmann::json& json, std::string_view key) {
    const auto raw = coding::readString(json, key);
    const auto parsed = fromRawValue<E>(raw);
    // For "repeats", the text "weekly" yields AutomationRepeat::weekly, while "hourly" is no raw
    // value and throws instead of falling back to none.
    if (!parsed) throw JSONValueError("'" + std::string(key) + "' has an unknown value");
    return *parsed;
}

// The one case key of an enumeration with payloads; both or neither is an error.
std::string_view caseKey(const nlohmann::json& json, std::string_view record, std::string_view first,
                         std::string_view second) {
    // Checked first because contains returns false on a value that is not an object, which would
    // report a wrong type as a wrong number of keys.
    coding::expectObject(json, record);
    const bool hasFirst = json.contains(first);
    const bool hasSecond = json.contains(second);
    // Equal flags cover both bad cases: neither key, as in {}, and both keys at once. Only these
    // two keys are tested, so a further key beside one of them does not change the result.
    if (hasFirst == hasSecond) throw JSONValueError("Invalid number of keys found, expected one.");
    // The returned view refers to the string literal passed by the caller, not to the JSON, so it
    // stays valid after the return.
    return hasFirst ? first : second;
}

}  // namespace

// Without such an overload the JSON library would write an enumeration as its underlying integer,
// and reordering the enumerators would change the meaning of existing JSON.
void to_json(nlohmann::json& json, AutomationRepeat repeat) {
    json = std::string(rawValue(repeat));
}
void from_json(const nlohmann::json& json, AutomationRepeat& repeat) {
    // The library passes no key to from_json, so the error text uses the name under which a
    // schedule holds this value.
    repeat = readRaw<AutomationRepeat>(json, "repeats");
}
void to_json(nlohmann::json& json, AutomationEventKind kind) {
    json = std::string(rawValue(kind));
}
void from_json(const nlohmann::json& json, AutomationEventKind& kind) {
    kind = readRaw<AutomationEventKind>(json, "kind");
}

void to_json(nlohmann::json& json, const AutomationSchedule& schedule) {
    json = nlohmann::json{{"fireAt", coding::dateJSON(schedule.fireAt)},
                          {"timeZoneID", schedule.timeZoneID},
                          {"repeats", std::string(rawValue(schedule.repeats))}};
}

// Fills the fields in order, so if a later one throws, the earlier ones are already overwritten.
// AutomationTrigger decodes into a temporary and is not affected by this.
void from_json(const nlohmann::json& json, AutomationSchedule& schedule) {
    coding::expectObject(json, "AutomationSchedule");
    schedule.fireAt = coding::readDate(coding::required(json, "fireAt"), "fireAt");
    schedule.timeZoneID = coding::readString(coding::required(json, "timeZoneID"), "timeZoneID");
    schedule.repeats = readRaw<AutomationRepeat>(coding::required(json, "repeats"), "repeats");
}

void to_json(nlohmann::json& json, const AutomationEventFilter& filter) {
    json = nlohmann::json{{"kind", std::string(rawValue(filter.kind))},
                          {"labels", filter.labels},
                          {"minimumConfidence", coding::numberJSON(filter.minimumConfidence)},
                          {"cooldownSeconds", filter.cooldownSeconds}};
}

void from_json(const nlohmann::json& json, AutomationEventFilter& filter) {
    coding::expectObject(json, "AutomationEventFilter");
    filter.kind = readRaw<AutomationEventKind>(coding::required(json, "kind"), "kind");
    const auto& labels = coding::required(json, "labels");
    // Needed before the loop, because the library also iterates other types: an object yields its
    // values and a plain string yields itself once, so "dog" would otherwise pass as a list of one
    // label.
    if (!labels.is_array()) throw JSONValueError("'labels' must be an array");
    // push_back only appends, so a filter that is decoded into again must lose its old labels
    // first.
    filter.labels.clear();
    for (const auto& label : labels) filter.labels.push_back(coding::readString(label, "labels"));
    filter.minimumConfidence =
        coding::readDouble(coding::required(json, "minimumConfidence"), "minimumConfidence");
    filter.cooldownSeconds =
        coding::readInteger<std::int64_t>(coding::required(json, "cooldownSeconds"), "cooldownSeconds");
}

// Puts the payload one level down under "_0", for example {"event": {"_0": {"kind": "battery_low",
// …}}}. The else branch relies on there being just two alternatives; with a third, std::get would
// throw std::bad_variant_access.
void to_json(nlohmann::json& json, const AutomationTrigger& trigger) {
    if (const auto* schedule = std::get_if<AutomationSchedule>(&trigger.value)) {
        json = nlohmann::json{{"schedule", {{"_0", *schedule}}}};
    } else {
        json = nlohmann::json{{"event", {{"_0", std::get<AutomationEventFilter>(trigger.value)}}}};
    }
}

void from_json(const nlohmann::json& json, AutomationTrigger& trigger) {
    const std::string_view key = caseKey(json, "AutomationTrigger", "schedule", "event");
    // The lookup cannot fail, since caseKey has just found this key.
    const auto& payload = json.at(key);
    coding::expectObject(payload, key);
    if (key == "schedule") {
        // get builds a whole new schedule before the assignment, so a failed decode leaves the
        // trigger as it was.
        trigger.value = coding::required(payload, "_0").get<AutomationSchedule>();
    } else {
        trigger.value = coding::required(payload, "_0").get<AutomationEventFilter>();
    }
}

// The fields sit directly under the case key, without the "_0" level of a trigger. The key is
// "queueRequest" here, while the tool argument spells the same choice "queue_request".
void to_json(nlohmann::json& json, const AutomationAction& action) {
    if (const auto* notify = std::get_if<AutomationAction::Notify>(&action.value)) {
        json = nlohmann::json{{"notify", {{"title", notify->title}, {"body", notify->body}}}};
    } else {
        json = nlohmann::json{
            {"queueRequest", {{"prompt", std::get<AutomationAction::QueueRequest>(action.value).prompt}}}};
    }
}

void from_json(const nlohmann::json& json, AutomationAction& action) {
    const std::string_view key = caseKey(json, "AutomationAction", "notify", "queueRequest");
    const auto& payload = json.at(key);
    coding::expectObject(payload, key);
    if (key == "notify") {
        // Built aside and moved in at the end, so a bad body after a good title cannot leave a
        // half-changed action.
        AutomationAction::Notify notify;
        notify.title = coding::readString(coding::required(payload, "title"), "title");
        notify.body = coding::readString(coding::required(payload, "body"), "body");
        action.value = std::move(notify);
    } else {
        action.value =
            AutomationAction::QueueRequest{coding::readString(coding::required(payload, "prompt"), "prompt")};
    }
}

// C++ runs the initialisation of the local static once, even with concurrent first calls, and
// later calls return the same object. cooldown_minutes counts minutes while AutomationEventFilter
// holds seconds: 10 minutes correspond to 600 there, and the maximum of 1440 to 86400.
const JSONValue::Object& automationRuleProperties() {
    static const JSONValue::Object properties{
        {"name", stringPropertySchema("Short rule name.", 60, false)},
        {"enabled", detail::booleanSchema("Default true.")},
        {"fire_at", assistant::dateTimePropertySchema("Schedule rules: first fire time.", false)},
        {"timezone",
         stringPropertySchema("Schedule rules: IANA zone for repeats, e.g. Europe/Paris.", 64, false)},
        {"repeat", enumPropertySchema("Schedule rules: repeat.", rawValues<AutomationRepeat>())},
        {"labels", JSONValue::object({{"type", "array"},
                                      {"description", "Event rules: labels to match; empty matches any."},
                                      {"items", stringPropertySchema("Label.", 48, false)}})},
        {"min_confidence", detail::boundedSchema("number", "Event rules: 0-1, default 0.8.", 0, 1)},
        {"cooldown_minutes", detail::boundedSchema("integer", "Event rules: 1-1440, default 10.", 1, 1440)},
        {"title", stringPropertySchema("notify: notification title.", 80, false)},
        {"body", stringPropertySchema("notify: notification text.", 240, false)},
        {"prompt",
         stringPropertySchema("queue_request: request queued for the user to approve.", 400, false)},
    };
    return properties;
}

// A UUID in its usual text form has 36 characters, 32 hex digits and 4 hyphens; the typed
// arguments hold this id as a link::UUID.
const JSONValue& automationRuleIDPropertySchema() {
    static const JSONValue schema = stringPropertySchema("rule_id from automation.list.", 36, false);
    return schema;
}

// Written by hand because a version has a lower bound only, and boundedSchema would also write a
// maximum.
const JSONValue& automationVersionPropertySchema() {
    static const JSONValue schema = JSONValue::object(
        {{"type", "integer"}, {"description", "Rule version from automation.list."}, {"minimum", 1}});
    return schema;
}

namespace {

// Puts the separator before every entry but the first, so the text starts "sound_detected,
// bluetooth_connected" and has no trailing comma. It reads the same table as the event_kind
// choices, so a new kind shows up in both.
std::string joinedEventKinds() {
    std::string text;
    for (const auto& raw : rawValues<AutomationEventKind>()) {
        if (!text.empty()) text += ", ";
        text += raw;
    }
    return text;
}

std::vector<assistant::ToolDefinition> buildAutomationTools() {
    // joined copies from this shared object, so the properties added for one tool do not reach the
    // other tool or the original.
    const JSONValue::Object& rule = automationRuleProperties();
    std::vector<assistant::ToolDefinition> tools;
    tools.push_back(makeDefinition("automation.list", "List automation rules with rule_id and version.",
                                   ToolRisk::readOnly, {},
                                   {{"include_disabled", detail::booleanSchema("Default true.")}}));
    // Only three names are required, because the other fields depend on the chosen trigger and
    // action: fire_at suits a schedule, prompt suits queue_request. joined keeps the first entry
    // when a key occurs twice, so a key added here must not be one of the shared ones, or the
    // shared schema would be dropped without an error. The 3 keys here and the 11 shared ones give
    // 14 properties.
    tools.push_back(makeDefinition(
        "automation.create",
        "Create a native rule. trigger schedule: local notification at fire_at (explicit offset). trigger "
        "event: "
        "on-device events (" +
            joinedEventKinds() +
            "). action notify posts a notification; queue_request only queues a request the user must open "
            "and "
            "approve. Calls, messages and other apps are not observable.",
        ToolRisk::reversibleWrite, {"name", "trigger", "action"},
        detail::joined({{"trigger", enumPropertySchema("Trigger type.", {"schedule", "event"})},
                        {"action", enumPropertySchema("Action.", {"notify", "queue_request"})},
                        {"event_kind",
                         enumPropertySchema("Event rules: event kind.", rawValues<AutomationEventKind>())}},
                       rule)));
    // Offers no trigger, action or event_kind property, in line with the rule that the types stay
    // fixed. Everything but the id and the version may be left out, which matches the optional
    // fields of AutomationRuleChange.
    tools.push_back(makeDefinition("automation.update",
                                   "Change fields of a rule (enable/disable, time, text, filters). Trigger "
                                   "and action types cannot change.",
                                   ToolRisk::reversibleWrite, {"rule_id", "expected_version"},
                                   detail::joined({{"rule_id", automationRuleIDPropertySchema()},
                                                   {"expected_version", automationVersionPropertySchema()}},
                                                  rule)));
    tools.push_back(makeDefinition("automation.delete", "Delete a rule and cancel its pending notifications.",
                                   ToolRisk::destructive, {"rule_id", "expected_version"},
                                   {{"rule_id", automationRuleIDPropertySchema()},
                                    {"expected_version", automationVersionPropertySchema()}}));
    return tools;
}

}  // namespace

// Building on first use rather than at program start keeps the list independent of the order in
// which static objects of different source files are initialised.
const std::vector<assistant::ToolDefinition>& automationToolDefinitions() {
    static const std::vector<assistant::ToolDefinition> tools = buildAutomationTools();
    return tools;
}

}  // namespace moravel::tools
