/*
 * Declares the argument types of the home tools and the schema pieces and definitions that go with
 * them. A request travels as one HomeArguments value whose active alternative tells which tool was
 * meant; the light and thermostat alternatives wrap a change struct that pairs a service id with
 * an expected name.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "link/uuid.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

// "home" of the three listing tools, built once.
const assistant::JSONValue& homeNamePropertySchema();
// A 36-character id whose description ends with an example UUID; built anew for each use.
assistant::JSONValue uuidPropertySchema(std::string_view description);

const std::vector<assistant::ToolDefinition>& homeToolDefinitions();

enum class HomeThermostatMode { off, heat, cool, autoMode };
// The array holds no enumerators, so position is the only link between the two lists and their
// order must match: autoMode, the fourth, is "auto", a word C++ reserves.
template <>
struct EnumRawValues<HomeThermostatMode> {
    static constexpr std::array<std::string_view, 4> values{"off", "heat", "cool", "auto"};
};

struct HomeLightChange {
    link::UUID serviceID;
    std::string expectedName;
    // Empty differs from false, so a change that leaves the state unmentioned can be told from one
    // that asks for off.
    std::optional<bool> on;
    std::optional<std::int64_t> brightness;
    friend bool operator==(const HomeLightChange&, const HomeLightChange&) = default;
};

struct HomeThermostatChange {
    link::UUID serviceID;
    std::string expectedName;
    // Equality compares the doubles exactly, so a NaN here makes a change unequal to itself.
    std::optional<double> targetCelsius;
    std::optional<HomeThermostatMode> mode;
    friend bool operator==(const HomeThermostatChange&, const HomeThermostatChange&) = default;
};

struct HomeArguments {
    struct ListRooms {
        std::optional<std::string> home;
        friend bool operator==(const ListRooms&, const ListRooms&) = default;
    };
    struct ListAccessories {
        std::optional<std::string> home;
        std::optional<std::string> room;
        friend bool operator==(const ListAccessories&, const ListAccessories&) = default;
    };
    struct ListScenes {
        std::optional<std::string> home;
        friend bool operator==(const ListScenes&, const ListScenes&) = default;
    };
    struct SetLight {
        HomeLightChange change;
        friend bool operator==(const SetLight&, const SetLight&) = default;
    };
    struct SetThermostat {
        HomeThermostatChange change;
        friend bool operator==(const SetThermostat&, const SetThermostat&) = default;
    };
    struct RunScene {
        link::UUID sceneID;
        std::string expectedName;
        friend bool operator==(const RunScene&, const RunScene&) = default;
    };
    // A default-constructed value is a ListRooms without a home, as that alternative comes first.
    // ListRooms and ListScenes have the same fields but never compare equal, since the active
    // alternative counts too.
    std::variant<ListRooms, ListAccessories, ListScenes, SetLight, SetThermostat, RunScene> value;
    friend bool operator==(const HomeArguments&, const HomeArguments&) = default;
};

}  // namespace moravel::tools
