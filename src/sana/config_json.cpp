/*
 * Reads integers and floats from parsed JSON, throwing nlohmann's own exception types when a value
 * has the wrong kind or does not fit.
 */
#include "sana/config_json.h"

#include <cstdint>
#include <limits>
#include <string>

namespace moravel::sana::config_json {

using nlohmann::json;

void wrongType(const char* key, const char* type, const json& value) {
    throw json::type_error::create(302, std::string("\"") + key + "\" must be " + type, &value);
}

int integerValue(const json& value, const char* key) {
    if (!value.is_number_integer()) wrongType(key, "an integer", value);
    const auto n = value.get<std::int64_t>();
    // Compared in 64 bits before narrowing, so 2147483648 throws instead of wrapping to a negative
    // int.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &value);
    return static_cast<int>(n);
}

int integer(const json& object, const char* key) {
    return integerValue(object.at(key), key);
}

float number(const json& object, const char* key) {
    const json& value = object.at(key);
    // Integers pass too: 2 reads as 2.0f.
    if (!value.is_number()) wrongType(key, "a number", value);
    return value.get<float>();
}

}  // namespace moravel::sana::config_json
