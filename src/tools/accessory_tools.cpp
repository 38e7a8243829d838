/*
 * Defines the five tools through which the assistant scans for, connects to, reads, writes and
 * checks Bluetooth LE accessories, and converts an accessory value to and from JSON. The
 * definitions are built once, on first request, and shared from then on. They only describe the
 * tools: names, wording, risk, required arguments and argument schemas; no Bluetooth work happens
 * here. The JSON functions are found by nlohmann::json through argument-dependent lookup, so they
 * must stay in the namespace of AccessoryValue.
 */
#include "tools/accessory_tools.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "tools/family_schema.h"

namespace moravel::tools {

using assistant::JSONValue;
using assistant::stringPropertySchema;
using assistant::ToolRisk;
using detail::makeDefinition;

// Shared by the four tools that require a profile. The status tool builds its own schema instead,
// as the profile is optional there.
const JSONValue& accessoryProfileIDPropertySchema() {
    static const JSONValue schema = stringPropertySchema(
        "profile_id of a user-configured accessory profile from the accessory context.", 32, false);
    return schema;
}

void to_json(nlohmann::json& json, const AccessoryValue& value) {
    if (const double* number = std::get_if<double>(&value.value)) {
        // A whole number travels as a JSON integer (3, not 3.0); 2^53 bounds the exact ones.
        constexpr double exactLimit = 9007199254740992.0;
        // So 3.0 is written as 3 and 2.5 stays 2.5. The bound also keeps the cast defined:
        // infinity passes the first test but fails the second, and NaN fails the first, so both
        // take the double branch.
        if (std::trunc(*number) == *number && std::fabs(*number) <= exactLimit)
            json = static_cast<std::int64_t>(*number);
        else
            json = *number;
    } else {
        json = std::get<std::string>(value.value);
    }
}

// Integers and fractions both become double, so a 3 written by to_json reads back as 3.0. Booleans
// and null are not numbers to the library and end in the type error below, leaving value
// unchanged.
void from_json(const nlohmann::json& json, AccessoryValue& value) {
    if (json.is_number()) {
        value.value = json.get<double>();
        return;
    }
    value.value = json.get<std::string>();  // throws the text attempt's type error
}

namespace {

std::vector<assistant::ToolDefinition> buildAccessoryTools() {
    // The limits feed both the wording and the schema, so the two cannot drift apart. The default
    // appears in the wording alone, and seconds is not a required argument.
    constexpr int scanMinimum = 3;
    constexpr int scanMaximum = 20;
    constexpr int scanDefault = 8;
    const JSONValue& profile = accessoryProfileIDPropertySchema();

    std::vector<assistant::ToolDefinition> tools;
    tools.push_back(makeDefinition(
        "accessory.scan",
        "Scan in the foreground for nearby Bluetooth LE accessories advertising the service of one "
        "user-configured "
        "profile. Only that service is scanned. Returns peripheral_id values to connect to. Requires "
        "Bluetooth "
        "permission. If no profile exists, ask the user to set one up in Accessories settings.",
        ToolRisk::sensitive, {"profile_id"},
        {{"profile_id", profile},
         {"seconds", detail::boundedSchema("integer",
                                           "Scan duration in seconds, " + std::to_string(scanMinimum) + "-" +
                                               std::to_string(scanMaximum) + "; default " +
                                               std::to_string(scanDefault) + ".",
                                           scanMinimum, scanMaximum)}}));
    // A UUID in its hyphenated text form has 36 characters, which is the figure given for
    // peripheral_id.
    tools.push_back(makeDefinition(
        "accessory.connect",
        "Connect to a peripheral found by accessory.scan or remembered by the profile, and verify that it "
        "exposes the "
        "profile's service and characteristics.",
        ToolRisk::sensitive, {"profile_id", "peripheral_id"},
        {{"profile_id", profile},
         {"peripheral_id",
          stringPropertySchema(
              "peripheral_id (UUID) returned by accessory.scan or listed as a known peripheral.", 36,
              false)}}));
    // Reading and status are marked read-only, while scanning, connecting and writing are marked
    // sensitive.
    tools.push_back(
        makeDefinition("accessory.read",
                       "Read one readable characteristic of the connected accessory for a profile and decode "
                       "it with the profile's "
                       "data type and unit.",
                       ToolRisk::readOnly, {"profile_id", "characteristic_id"},
                       {{"profile_id", profile},
                        {"characteristic_id",
                         stringPropertySchema("Readable characteristic id from the profile.", 32, false)}}));
    // The value is not in the required list because commands with a fixed value take none. Its
    // schema names the types but no range, as the limits differ from command to command.
    tools.push_back(makeDefinition(
        "accessory.write",
        "Send one allowlisted command of a profile to its connected accessory. Commands with a fixed value "
        "take no "
        "value; others need a number within the listed min/max (or text for text commands). The user always "
        "confirms.",
        ToolRisk::sensitive, {"profile_id", "command_id"},
        {{"profile_id", profile},
         {"command_id", stringPropertySchema("Allowlisted command id from the profile.", 32, false)},
         {"value",
          JSONValue::object({{"type", detail::stringArray({"number", "string", "null"})},
                             {"description",
                              "Value for commands without a fixed value: a number in the command's unit and "
                              "range, or text."}})}}));
    tools.push_back(
        makeDefinition("accessory.status",
                       "Report Bluetooth availability, configured profiles and which accessories are "
                       "connected. Does not scan.",
                       ToolRisk::readOnly, {},
                       {{"profile_id", stringPropertySchema("Optional profile to report on.", 32, true)}}));
    return tools;
}

}  // namespace

// The function-local static is initialised once even when threads race for it, and the reference
// stays valid until the program exits.
const std::vector<assistant::ToolDefinition>& accessoryToolDefinitions() {
    static const std::vector<assistant::ToolDefinition> tools = buildAccessoryTools();
    return tools;
}

}  // namespace moravel::tools
