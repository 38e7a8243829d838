#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "link/uuid.h"

namespace moravel::tools {

// "profile_id" of the four tools that need a profile, built once.
const assistant::JSONValue& accessoryProfileIDPropertySchema();

const std::vector<assistant::ToolDefinition>& accessoryToolDefinitions();

// The value of a write command, coded as a bare JSON number or string.
struct AccessoryValue {
    std::variant<double, std::string> value;
    friend bool operator==(const AccessoryValue&, const AccessoryValue&) = default;
};

void to_json(nlohmann::json& json, const AccessoryValue& value);
// A number reads as a number, then a string as text; anything else fails like the text attempt.
void from_json(const nlohmann::json& json, AccessoryValue& value);

struct AccessoryArguments {
    struct Scan {
        std::string profileID;
        std::int64_t seconds = 0;
        friend bool operator==(const Scan&, const Scan&) = default;
    };
    struct Connect {
        std::string profileID;
        link::UUID peripheralID;
        friend bool operator==(const Connect&, const Connect&) = default;
    };
    struct Read {
        std::string profileID;
        std::string characteristicID;
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct Write {
        std::string profileID;
        std::string commandID;
        std::optional<AccessoryValue> value;
        friend bool operator==(const Write&, const Write&) = default;
    };
    struct Status {
        std::optional<std::string> profileID;
        friend bool operator==(const Status&, const Status&) = default;
    };
    std::variant<Scan, Connect, Read, Write, Status> value;
    friend bool operator==(const AccessoryArguments&, const AccessoryArguments&) = default;
};

}  // namespace moravel::tools
