/*
 * Checked conversions between nlohmann JSON values and the plain types of the records. A caller
 * finds a member with required or optional and passes it to a reader, which tests the JSON type
 * before converting, so that a mismatch surfaces as JSONValueError and not as the library's own
 * type error.
 */
#include "assistant/json_coding.h"

#include <charconv>
#include <cstdlib>

namespace moravel::assistant::json_coding {

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw JSONValueError(std::string(key) + ": " + std::string(what));
}

}  // namespace

void expectObject(const json& value, std::string_view record) {
  if (!value.is_object()) fail(record, "expected an object");
}

const json& required(const json& object, std::string_view key) {
  if (!object.is_object()) fail(key, "expected an object holding it");
  auto found = object.find(key);
  if (found == object.end()) fail(key, "missing");
  return *found;
}

const json* optional(const json& object, std::string_view key) {
  if (!object.is_object()) fail(key, "expected an object holding it");
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // Points into object itself, so it holds only while that member stays in place; the same goes
  // for the reference from required.
  return &*found;
}

std::string readString(const json& value, std::string_view key) {
  if (!value.is_string()) fail(key, "expected a string");
  return value.get_ref<const std::string&>();
}

bool readBool(const json& value, std::string_view key) {
  if (!value.is_boolean()) fail(key, "expected a boolean");
  return value.get<bool>();
}

double readDouble(const json& value, std::string_view key) {
  if (!value.is_number()) fail(key, "expected a number");
  double number = value.get<double>();
  if (!std::isfinite(number)) fail(key, "number out of range");
  return number;
}

float readFloat(const json& value, std::string_view key) {
  double number = readDouble(value, key);
  // Tested as a double, since converting one beyond float's range is undefined: 3e38 passes, 1e39
  // is refused.
  if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) fail(key, "number out of range");
  return static_cast<float>(number);
}

std::int64_t readInteger(const json& value, std::string_view key, std::int64_t minimum, std::int64_t maximum) {
  std::int64_t result = 0;
  // Must come first, because is_number_integer is also true for unsigned values, and 2^63 read as
  // int64_t would turn negative.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(maximum)) fail(key, "number out of range");
    result = static_cast<std::int64_t>(number);
  } else if (value.is_number_integer()) {
    result = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // An integral value written with a fraction ("4096.0") still reads.
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) fail(key, "expected an integer");
    // A float -2^63 may be an integer literal below the 64-bit range rounded up to it.
    if (number <= -9223372036854775808.0 || number >= 9223372036854775808.0) fail(key, "number out of range");
    result = static_cast<std::int64_t>(number);
  } else {
    fail(key, "expected a number");
  }
  // Applies the caller's range to whatever the branches let through: -1 read for a uint32_t gets
  // this far and fails on the minimum of 0.
  if (result < minimum || result > maximum) fail(key, "number out of range");
  return result;
}

platform::UUID readUUID(const json& value, std::string_view key) {
  if (!value.is_string()) fail(key, "expected a UUID string");
  auto id = platform::UUID::parse(value.get_ref<const std::string&>());
  if (!id) fail(key, "not a UUID");
  return *id;
}

std::string uuidText(const platform::UUID& id) { return id.uuidString(); }

Date readDate(const json& value, std::string_view key) { return Date{readDouble(value, key)}; }

json dateJSON(const Date& date) { return numberJSON(date.secondsSinceReferenceDate); }

json numberJSON(double value) {
  if (!std::isfinite(value)) throw JSONValueError("a non-finite number cannot be written");
  return value;
}

json floatJSON(float value) {
  if (!std::isfinite(value)) throw JSONValueError("a non-finite number cannot be written");
  char buffer[32];
  // The shortest form of a float, such as -1.1754944e-38, takes well under 32 characters, which
  // leaves room for the terminator that to_chars does not write and strtod needs.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  *end = '\0';
  // The double nearest to the float's shortest digits, which the coder writes back as them.
  return std::strtod(buffer, nullptr);
}

}  // namespace moravel::assistant::json_coding
