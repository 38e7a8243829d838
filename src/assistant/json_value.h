#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace moravel::assistant {

// Raised when JSON cannot be read into an assistant value (wrong kind, missing key, too
// deep, a number out of range) and when a JSONValue cannot be written (a non-finite number).
class JSONValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// JSON whose shape is open: tool arguments and results, parameter schemas, job
// parameters. Every number is a double, so 7 and 7.0 are the same value.
class JSONValue {
 public:
  // Keys are held in ascending byte order of their UTF-8 text (which is Unicode code
  // point order). jsonText writes them in this order; checkpoint digests depend on it.
  using Object = std::map<std::string, JSONValue, std::less<>>;
  using Array = std::vector<JSONValue>;

  enum class Kind { object, array, string, number, boolean, null };

  // Decoding refuses input nested deeper than this many arrays and objects, so hostile
  // input can neither exhaust the stack nor make recursive walks over a value costly.
  static constexpr std::size_t maximumDepth = 256;

  JSONValue() : payload_(nullptr) {}  // null
  JSONValue(std::nullptr_t) : payload_(nullptr) {}
  JSONValue(bool value) : payload_(value) {}
  JSONValue(double value) : payload_(value) {}
  JSONValue(int value) : payload_(static_cast<double>(value)) {}
  JSONValue(long value) : payload_(static_cast<double>(value)) {}
  JSONValue(long long value) : payload_(static_cast<double>(value)) {}
  JSONValue(std::string value) : payload_(std::move(value)) {}
  JSONValue(std::string_view value) : payload_(std::string(value)) {}
  JSONValue(const char* value) : payload_(std::string(value)) {}
  JSONValue(Array value) : payload_(std::move(value)) {}
  JSONValue(Object value) : payload_(std::move(value)) {}

  static JSONValue object(Object members = {}) { return JSONValue(std::move(members)); }
  static JSONValue array(Array elements = {}) { return JSONValue(std::move(elements)); }
  static JSONValue string(std::string text) { return JSONValue(std::move(text)); }
  static JSONValue number(double value) { return JSONValue(value); }
  static JSONValue boolean(bool value) { return JSONValue(value); }
  static JSONValue null() { return JSONValue(); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool isObject() const { return kind() == Kind::object; }
  bool isArray() const { return kind() == Kind::array; }
  bool isString() const { return kind() == Kind::string; }
  bool isNumber() const { return kind() == Kind::number; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isNull() const { return kind() == Kind::null; }

  // The payload of the matching case, or nullptr for any other case.
  const Object* objectValue() const { return std::get_if<Object>(&payload_); }
  const Array* arrayValue() const { return std::get_if<Array>(&payload_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&payload_); }
  const double* numberValue() const { return std::get_if<double>(&payload_); }
  const bool* boolValue() const { return std::get_if<bool>(&payload_); }
  Object* objectValue() { return std::get_if<Object>(&payload_); }
  Array* arrayValue() { return std::get_if<Array>(&payload_); }

  // The value under `key` when this is an object that has it; otherwise nothing.
  const JSONValue* member(std::string_view key) const;

  // Canonical text: keys sorted at every depth, compact unless `pretty`, integral numbers
  // without a fraction, shortest round-trip doubles, "/" escaped. Throws JSONValueError
  // for a non-finite number; no partial text is returned.
  std::string jsonText(bool pretty = false) const;

  // Reads one JSON value from UTF-8 text. Throws JSONValueError when the text is not
  // JSON, nests deeper than maximumDepth or holds a number that is not a finite double.
  static JSONValue parse(std::string_view text);

  // Same case, equal payloads; strings compare as Unicode text, so canonically
  // equivalent texts are equal; numbers compare as doubles (0 equals -0).
  friend bool operator==(const JSONValue& lhs, const JSONValue& rhs);

 private:
  std::variant<Object, Array, std::string, double, bool, std::nullptr_t> payload_;
};

// Strings compare equal when canonically equivalent (NFC of both sides). Shared by the
// records that compare texts the same way.
bool canonicallyEqual(std::string_view lhs, std::string_view rhs);
// The NFC form of UTF-8 text, for hashing consistently with canonicallyEqual.
std::string canonicalForm(std::string_view text);

// The ordinary JSON coder (nlohmann) for JSONValue. Decoding tries null, bool, number,
// string, array, object in that order; a number never becomes a bool nor the reverse.
// Encoding writes integral numbers as JSON integers and throws JSONValueError for a
// non-finite number. Both throw JSONValueError past maximumDepth.
void to_json(nlohmann::json& json, const JSONValue& value);
void from_json(const nlohmann::json& json, JSONValue& value);

}  // namespace moravel::assistant
