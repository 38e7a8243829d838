#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "assistant/json_coding.h"
#include "assistant/json_value.h"
#include "tools/raw_enum.h"

namespace moravel::tools {

// The case whose raw value the JSON text under `key` is exactly; anything else throws
// assistant::JSONValueError naming the key.
template <RawValueEnum E>
E readRawValue(const nlohmann::json& value, std::string_view key) {
    const auto found = fromRawValue<E>(assistant::json_coding::readString(value, key));
    if (!found) throw assistant::JSONValueError(std::string(key) + ": unknown value");
    return *found;
}

}  // namespace moravel::tools
