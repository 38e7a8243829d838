#pragma once

#include <nlohmann/json.hpp>

// Reading the packs' JSON settings strictly: nlohmann converts between number kinds silently,
// and a pack that says 4.5 bits is refused instead.
namespace moravel::sana::config_json {

[[noreturn]] void wrongType(const char* key, const char* type, const nlohmann::json& value);
// A JSON integer that fits an int.
int integerValue(const nlohmann::json& value, const char* key);
int integer(const nlohmann::json& object, const char* key);
float number(const nlohmann::json& object, const char* key);

}  // namespace moravel::sana::config_json
