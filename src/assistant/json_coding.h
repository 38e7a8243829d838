#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assistant/date.h"
#include "assistant/json_value.h"
#include "platform/uuid.h"

// Readers shared by the JSON forms of the assistant's records. Every failure throws
// JSONValueError naming the key, so a record fails to decode as a whole.
namespace moravel::assistant::json_coding {

using json = nlohmann::json;

// `value` must be a JSON object.
void expectObject(const json& value, std::string_view record);

// The member under `key`; throws when it is missing. A null is returned as is, so the
// type readers below refuse it.
const json& required(const json& object, std::string_view key);

// The member under `key`, or nullptr when it is missing or null.
const json* optional(const json& object, std::string_view key);

std::string readString(const json& value, std::string_view key);
bool readBool(const json& value, std::string_view key);
double readDouble(const json& value, std::string_view key);
// A finite number within the range of float.
float readFloat(const json& value, std::string_view key);
// An integral number within the range of T.
std::int64_t readInteger(const json& value, std::string_view key, std::int64_t minimum, std::int64_t maximum);
template <std::integral T>
T readInteger(const json& value, std::string_view key) {
  return static_cast<T>(readInteger(value, key, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                    static_cast<std::int64_t>(std::numeric_limits<T>::max())));
}

// UUIDs travel as the 36-character hyphenated text, upper case when written, read in
// either case.
platform::UUID readUUID(const json& value, std::string_view key);
std::string uuidText(const platform::UUID& id);
// Dates travel as seconds since 2001-01-01 00:00:00 UTC.
Date readDate(const json& value, std::string_view key);
json dateJSON(const Date& date);
// Numbers to write; a non-finite one throws JSONValueError, as the coder refuses it.
json numberJSON(double value);
// A float written with its own shortest digits (0.7, not 0.699999988079071).
json floatJSON(float value);

}  // namespace moravel::assistant::json_coding
