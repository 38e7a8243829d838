/*
 * Describes the six Apple Home tools to the model. Three tools list rooms, accessories with their
 * services, and scenes; the other three act and need an id together with the name copied from such
 * a list, so the normal order is to list first and act second. Shared property schemas keep the
 * home and UUID fields alike across tools, and the definitions are built once and returned by
 * reference.
 */
#include "tools/home_tools.h"

#include "assistant/schema_builders.h"
#include "tools/family_schema.h"

namespace moravel::tools {

using assistant::JSONValue;
using assistant::stringPropertySchema;
using assistant::ToolRisk;
using detail::makeDefinition;

// Allows null as well as a name, because a user with one home need not name it. The three list
// tools use this one object, so their wording cannot drift apart.
const JSONValue& homeNamePropertySchema() {
    static const JSONValue schema =
        stringPropertySchema("Exact home name, or null when the user has exactly one home.", 100, true);
    return schema;
}

// Returns a new schema each time because the description differs by caller. The added text starts
// with a space and a new sentence, so the caller's part should end with a full stop, as in
// "sceneID from home.listScenes." Equal minimum and maximum lengths fix the text at 36 characters,
// 32 hex digits and 4 hyphens, but the schema does not check the characters themselves.
JSONValue uuidPropertySchema(std::string_view description) {
    return JSONValue::object(
        {{"type", "string"},
         {"description", std::string(description) + " A UUID such as 6F1C2A4E-0D3B-4C55-9A0E-2B7D8C9E1F00."},
         {"minLength", 36},
         {"maxLength", 36}});
}

namespace {

std::vector<assistant::ToolDefinition> buildHomeTools() {
    // One number for the three list descriptions. It only tells the model what to expect; changing
    // it here does not limit any list.
    const std::string listLimit = std::to_string(30);
    std::vector<assistant::ToolDefinition> tools;
    tools.push_back(makeDefinition("home.listRooms",
                                   "List the rooms of one Apple Home (HomeKit) home with their accessory "
                                   "counts. home is the exact home name; it "
                                   "may be null only when exactly one home exists. Returns at most " +
                                       listLimit + " rooms.",
                                   ToolRisk::readOnly, {}, {{"home", homeNamePropertySchema()}}));
    // Nothing is required, and null has its own meaning in each field: for home it stands for the
    // only home, for room it means all rooms.
    tools.push_back(makeDefinition(
        "home.listAccessories",
        "List accessories of one Apple Home home with reachability, room and the controllable light and "
        "thermostat "
        "services (serviceID, name, current values, writable ranges). room is an exact room name from "
        "home.listRooms, or null for every room; never guess the user's current room. Returns at most " +
            listLimit + " accessories.",
        ToolRisk::readOnly, {},
        {{"home", homeNamePropertySchema()},
         {"room",
          stringPropertySchema("Exact room name from home.listRooms, or null for all rooms.", 100, true)}}));
    // The note about locks and doors lets the model see which scenes touch them before it asks for
    // home.runScene.
    tools.push_back(
        makeDefinition("home.listScenes",
                       "List the scenes (action sets) of one Apple Home home with sceneID, name, action "
                       "count and whether a scene "
                       "touches locks, garage doors, doors, windows or security systems. Returns at most " +
                           listLimit + " scenes.",
                       ToolRisk::readOnly, {}, {{"home", homeNamePropertySchema()}}));
    // The schema requires only the id and the name, as a plain required list cannot express "on,
    // brightness or both"; the description states that rule instead. In both optional fields null
    // means leave unchanged, so false and 0 remain real values: off, and zero percent.
    tools.push_back(makeDefinition(
        "home.setLight",
        "Turn one lightbulb service on or off and/or set its brightness percent. serviceID and name must be "
        "copied "
        "from a light returned by home.listAccessories in this conversation. Give on, brightness or both.",
        ToolRisk::reversibleWrite, {"serviceID", "name"},
        {{"serviceID", uuidPropertySchema("serviceID of a light from home.listAccessories.")},
         {"name", stringPropertySchema("That light's name exactly as listed.", 100, false)},
         {"on", detail::booleanSchema("true turns the light on, false off, null leaves it.", true)},
         {"brightness", detail::boundedSchema(detail::nullableType("integer"),
                                              "Brightness percent, or null to leave it.", 0, 100)}}));
    // The bounds of 10 and 38 apply to every thermostat, and the description adds that the
    // device's own range and step count too: 30 fits the schema even if a device stops at 28. mode
    // has no type because its choices mix strings with a final null, and the strings come from the
    // HomeThermostatMode table.
    tools.push_back(makeDefinition(
        "home.setThermostat",
        "Set one thermostat service's target temperature in degrees Celsius and/or its heating/cooling mode. "
        "serviceID and name must be copied from a thermostat returned by home.listAccessories in this "
        "conversation. "
        "The device's own range and step are enforced.",
        ToolRisk::reversibleWrite, {"serviceID", "name"},
        {{"serviceID", uuidPropertySchema("serviceID of a thermostat from home.listAccessories.")},
         {"name", stringPropertySchema("That thermostat's name exactly as listed.", 100, false)},
         {"targetCelsius",
          detail::boundedSchema(detail::nullableType("number"),
                                "Target temperature in degrees Celsius, or null to leave it.", 10, 38)},
         {"mode", detail::untypedChoice("Heating/cooling mode, or null to leave it.",
                                        rawValues<HomeThermostatMode>(), true)}}));
    // Rated sensitive, unlike the reversible light and thermostat tools, because one scene can act
    // on many devices, locks and garage doors among them.
    tools.push_back(makeDefinition(
        "home.runScene",
        "Run one Apple Home scene. sceneID and name must be copied from home.listScenes in this "
        "conversation. Always "
        "requires the user's explicit approval because scenes can unlock doors or open garages.",
        ToolRisk::sensitive, {"sceneID", "name"},
        {{"sceneID", uuidPropertySchema("sceneID from home.listScenes.")},
         {"name", stringPropertySchema("That scene's name exactly as listed.", 100, false)}}));
    return tools;
}

}  // namespace

// The local static is filled on the first call, and later calls return the same vector, so
// references to its entries stay valid until the program ends.
const std::vector<assistant::ToolDefinition>& homeToolDefinitions() {
    static const std::vector<assistant::ToolDefinition> tools = buildHomeTools();
    return tools;
}

}  // namespace moravel::tools
