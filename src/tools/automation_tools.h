/*
 * Holds the data model of automation rules and the typed arguments of the tools that manage them.
 * A rule pairs one trigger, a schedule or an event filter, with one action, a notification or a
 * queued request; both choices are variants, so a value carries the fields of one case only. A
 * create call holds a complete draft, while an update holds optional fields plus the id and
 * expected version of the rule. The enumerations take their texts from EnumRawValues tables, which
 * serve the JSON forms and the tool schemas alike.
 */
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/date.h"
#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "link/uuid.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

enum class AutomationRepeat { none, daily, weekly };
template <>
struct EnumRawValues<AutomationRepeat> {
    // Position is the only link between a text and its enumerator, so both lists must keep the
    // same order: index 1 is daily and "daily".
    static constexpr std::array<std::string_view, 3> values{"none", "daily", "weekly"};
};

enum class AutomationEventKind {
    soundDetected,
    bluetoothConnected,
    bluetoothDisconnected,
    batteryLow,
    thermalElevated,
    documentShared,
    shortcutFinished,
};
template <>
struct EnumRawValues<AutomationEventKind> {
    // The size has to grow with the enumeration. Raising it without adding a text still compiles
    // and leaves an empty last entry, while adding a text without raising it does not compile.
    static constexpr std::array<std::string_view, 7> values{
        "sound_detected",   "bluetooth_connected", "bluetooth_disconnected", "battery_low",
        "thermal_elevated", "document_shared",     "shortcut_finished"};
};

struct AutomationSchedule {
    assistant::Date fireAt;
    std::string timeZoneID;  // IANA, for repeats
    AutomationRepeat repeats = AutomationRepeat::none;
    friend bool operator==(const AutomationSchedule&, const AutomationSchedule&) = default;
};

struct AutomationEventFilter {
    AutomationEventKind kind = AutomationEventKind::soundDetected;
    std::vector<std::string> labels;  // empty matches any
    double minimumConfidence = 0;     // 0 to 1
    std::int64_t cooldownSeconds = 0;
    friend bool operator==(const AutomationEventFilter&, const AutomationEventFilter&) = default;
};

// A default-constructed trigger holds a schedule, because that is the first alternative; swapping
// the two would change this.
struct AutomationTrigger {
    std::variant<AutomationSchedule, AutomationEventFilter> value;  // schedule, event
    friend bool operator==(const AutomationTrigger&, const AutomationTrigger&) = default;
};

struct AutomationAction {
    struct Notify {
        std::string title;
        std::string body;
        friend bool operator==(const Notify&, const Notify&) = default;
    };
    struct QueueRequest {
        std::string prompt;
        friend bool operator==(const QueueRequest&, const QueueRequest&) = default;
    };
    // The held alternative is itself the action's type, so there is no separate tag that could
    // disagree with the fields.
    std::variant<Notify, QueueRequest> value;
    friend bool operator==(const AutomationAction&, const AutomationAction&) = default;
};

// Here each field has a value, unlike in AutomationRuleChange. There is no id or version; those
// appear in Update and Delete.
struct AutomationRuleDraft {
    std::string name;
    bool enabled = true;
    AutomationTrigger trigger;
    AutomationAction action;
    friend bool operator==(const AutomationRuleDraft&, const AutomationRuleDraft&) = default;
};

// Absent fields keep the rule's value; the trigger and action types cannot change.
struct AutomationRuleChange {
    std::optional<std::string> name;
    // Testing the optional asks whether the field was given, not what it says: a request to
    // disable the rule holds false and still tests true.
    std::optional<bool> enabled;
    // This field and the next two belong to schedule rules, the three after them to event rules,
    // title and body to notify, and prompt to queueRequest. The struct does not record the rule's
    // types, so whether a field fits can only be told next to the rule itself.
    std::optional<assistant::Date> fireAt;
    std::optional<std::string> timeZoneID;
    std::optional<AutomationRepeat> repeats;
    // Absent keeps the old labels, while a present but empty list replaces them and so matches any
    // label.
    std::optional<std::vector<std::string>> labels;
    std::optional<double> minimumConfidence;
    std::optional<std::int64_t> cooldownSeconds;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> prompt;
    friend bool operator==(const AutomationRuleChange&, const AutomationRuleChange&) = default;
};

// The held alternative tells which tool was called. A default-constructed value is a List that
// includes disabled rules, the same default the tool's schema states.
struct AutomationArguments {
    struct List {
        bool includeDisabled = true;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Create {
        AutomationRuleDraft draft;
        friend bool operator==(const Create&, const Create&) = default;
    };
    struct Update {
        link::UUID id;
        // Starts below the schema's minimum of 1, so an unset version equals none that a valid
        // call can give.
        std::int64_t expectedVersion = 0;
        AutomationRuleChange change;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Delete {
        link::UUID id;
        std::int64_t expectedVersion = 0;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    std::variant<List, Create, Update, Delete> value;
    friend bool operator==(const AutomationArguments&, const AutomationArguments&) = default;
};

// JSON forms. Enumerations travel as raw values; a trigger is {"schedule"|"event": {"_0": …}},
// an action {"notify": {"title", "body"}} or {"queueRequest": {"prompt"}}. Decoding throws
// JSONValueError.
void to_json(nlohmann::json& json, AutomationRepeat repeat);
// The overloads must stay in the namespace of their types: the JSON library finds them by
// argument-dependent lookup, and the nested get calls and conversions depend on that.
void from_json(const nlohmann::json& json, AutomationRepeat& repeat);
void to_json(nlohmann::json& json, AutomationEventKind kind);
void from_json(const nlohmann::json& json, AutomationEventKind& kind);
void to_json(nlohmann::json& json, const AutomationSchedule& schedule);
void from_json(const nlohmann::json& json, AutomationSchedule& schedule);
void to_json(nlohmann::json& json, const AutomationEventFilter& filter);
void from_json(const nlohmann::json& json, AutomationEventFilter& filter);
void to_json(nlohmann::json& json, const AutomationTrigger& trigger);
void from_json(const nlohmann::json& json, AutomationTrigger& trigger);
void to_json(nlohmann::json& json, const AutomationAction& action);
void from_json(const nlohmann::json& json, AutomationAction& action);

// The eleven rule properties shared by automation.create and automation.update.
const assistant::JSONValue::Object& automationRuleProperties();
const assistant::JSONValue& automationRuleIDPropertySchema();
const assistant::JSONValue& automationVersionPropertySchema();

const std::vector<assistant::ToolDefinition>& automationToolDefinitions();

}  // namespace moravel::tools
