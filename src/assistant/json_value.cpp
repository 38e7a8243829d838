/*
 * Reads, writes, compares and converts JSONValue trees. Text enters through parse, whose parser
 * events feed Builder, and leaves through jsonText, which walks the tree with writeValue. The
 * nlohmann conversions have their own recursive walks, fromJSON and toJSON, which count nesting
 * against the same limit as Builder. Equality walks two trees together and turns to ICU
 * normalization only for strings and keys whose bytes differ.
 */
#include "assistant/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace moravel::assistant {

namespace {

// ASCII text is already in NFC, which lets the callers skip ICU. The loop variable is unsigned
// because bytes from 0x80 up would be negative in a signed char and pass the test.
bool isASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The normalizer is a shared instance that ICU owns, so it is not deleted here. Ill-formed UTF-8
// does not fail: fromUTF8 puts U+FFFD in its place before normalizing.
icu::UnicodeString nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("canonicallyEqual: ICU NFC data unavailable");
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) throw std::runtime_error("canonicallyEqual: normalization failed");
  return result;
}

// Builds a JSONValue straight from the parser's events. The parser itself is iterative
// and this builder keeps its own stack, so nesting never recurses.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return add(JSONValue()); }
  bool boolean(bool value) { return add(JSONValue(value)); }
  // Integers beyond 2^53 may round on the way to double: 9007199254740993 is kept as
  // 9007199254740992.
  bool number_integer(number_integer_t value) { return add(JSONValue(static_cast<double>(value))); }
  bool number_unsigned(number_unsigned_t value) { return add(JSONValue(static_cast<double>(value))); }
  bool number_float(number_float_t value, const string_t&) {
    if (!std::isfinite(value)) {
      // Returning false from a handler stops the parser and makes sax_parse return false; failure_
      // carries the reason to parse.
      failure_ = "number out of range";
      return false;
    }
    return add(JSONValue(value));
  }
  // The parser passes its strings by mutable reference and allows them to be moved from, which
  // saves a copy.
  bool string(string_t& value) { return add(JSONValue(std::move(value))); }
  bool binary(binary_t&) {
    failure_ = "binary data";
    return false;
  }
  bool start_object(std::size_t) { return open(JSONValue::object()); }
  bool key(string_t& value) {
    // The name waits in its object's frame until the value is complete, however deeply that value
    // nests.
    stack_.back().key = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JSONValue::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    failure_ = error.what();
    return false;
  }

  JSONValue& result() { return result_; }
  const std::string& failure() const { return failure_; }

 private:
  // An array or object still being filled. In an object's frame, key names the member whose value
  // comes next; in an array's it stays empty.
  struct Frame {
    JSONValue container;
    std::string key;
  };

  bool open(JSONValue container) {
    // Tested before the push, so 256 containers may be open at once and the 257th is refused.
    if (stack_.size() >= JSONValue::maximumDepth) {
      failure_ = "nesting deeper than " + std::to_string(JSONValue::maximumDepth);
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  // The finished container must leave the stack before add runs, so that add finds its parent on
  // top. In [[1]] the inner array goes into the outer one, and the outer one, with the stack
  // empty, becomes the result.
  bool close() {
    JSONValue done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(JSONValue value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    // Frames are opened only with an array or an object, so when this is null objectValue cannot
    // be.
    if (auto* elements = top.container.arrayValue()) {
      elements->push_back(std::move(value));
    } else {
      // A repeated key keeps its last value, as the ordinary coder does.
      top.container.objectValue()->insert_or_assign(std::move(top.key), std::move(value));
      // insert_or_assign moves the key only when it is new, and a moved-from string has
      // unspecified content; clearing covers both.
      top.key.clear();
    }
    return true;
  }

  std::vector<Frame> stack_;
  JSONValue result_;
  std::string failure_;
};

// depth counts the containers around this value. The root has 0, so containers at depths 0 to 255
// are accepted, the same 256 levels Builder allows.
JSONValue fromJSON(const nlohmann::json& json, std::size_t depth) {
  using value_t = nlohmann::json::value_t;
  switch (json.type()) {
    case value_t::null:
      return JSONValue();
    case value_t::boolean:
      return JSONValue(json.get<bool>());
    case value_t::number_integer:
      return JSONValue(static_cast<double>(json.get<std::int64_t>()));
    case value_t::number_unsigned:
      return JSONValue(static_cast<double>(json.get<std::uint64_t>()));
    case value_t::number_float: {
      double value = json.get<double>();
      if (!std::isfinite(value)) throw JSONValueError("JSONValue: number out of range");
      return JSONValue(value);
    }
    case value_t::string:
      return JSONValue(json.get_ref<const std::string&>());
    case value_t::array:
    case value_t::object: {
      if (depth >= JSONValue::maximumDepth) {
        throw JSONValueError("JSONValue: nesting deeper than " + std::to_string(JSONValue::maximumDepth));
      }
      if (json.is_array()) {
        JSONValue::Array elements;
        elements.reserve(json.size());
        for (const auto& element : json) elements.push_back(fromJSON(element, depth + 1));
        return JSONValue(std::move(elements));
      }
      JSONValue::Object members;
      // emplace is enough, because the keys of a nlohmann::json object are already unique.
      for (const auto& [key, member] : json.items()) members.emplace(key, fromJSON(member, depth + 1));
      return JSONValue(std::move(members));
    }
    // Binary and discarded values, which have no JSONValue counterpart, end up here.
    default:
      break;
  }
  // Every other kind has failed, the object last.
  throw JSONValueError("JSONValue: expected an object");
}

nlohmann::json toJSON(const JSONValue& value, std::size_t depth) {
  switch (value.kind()) {
    case JSONValue::Kind::null:
      return nullptr;
    case JSONValue::Kind::boolean:
      return *value.boolValue();
    case JSONValue::Kind::number: {
      double number = *value.numberValue();
      if (!std::isfinite(number)) throw JSONValueError("JSONValue: a non-finite number cannot be written");
      // Integral values go out as integers so that 3 is written "3", never "3.0".
      if (std::trunc(number) == number && std::fabs(number) < 9223372036854775808.0) {
        // The bound of 2^63 keeps this cast defined. 1e19 is integral but too large, so it stays a
        // floating-point number, and -0 becomes 0.
        return static_cast<std::int64_t>(number);
      }
      return number;
    }
    case JSONValue::Kind::string:
      return *value.stringValue();
    case JSONValue::Kind::array:
    case JSONValue::Kind::object:
      break;
  }
  // Scalars have returned by now, so only containers count towards the limit, as in fromJSON.
  if (depth >= JSONValue::maximumDepth) {
    throw JSONValueError("JSONValue: nesting deeper than " + std::to_string(JSONValue::maximumDepth));
  }
  if (const auto* elements = value.arrayValue()) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& element : *elements) result.push_back(toJSON(element, depth + 1));
    return result;
  }
  nlohmann::json result = nlohmann::json::object();
  for (const auto& [key, member] : *value.objectValue()) result[key] = toJSON(member, depth + 1);
  return result;
}

// Shortest round-trip digits laid out like ECMAScript's Number::toString: plain notation
// from 1e-7 up to (not including) 1e21, exponent notation outside.
void writeNumber(std::string& out, double value) {
  if (!std::isfinite(value)) throw JSONValueError("JSONValue: a non-finite number cannot be written");
  if (value == 0) {
    out += '0';  // -0 equals 0, so it writes the same text
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[64];
  // Scientific format gives one layout to take apart, whatever the size: 1234.5 comes out as
  // 1.2345e+03, which yields the digits 12345 and the exponent 3.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) throw JSONValueError("JSONValue: number could not be formatted");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponentText = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the + of +03 has to go first.
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // k counts the digits, and n says where the decimal point falls relative to the first digit:
  // 1234.5 has k 5 and n 4, 0.00012 has k 2 and n -3.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    // Whole numbers, padded with the zeros the digits lack: 1200 has digits 12 and n 4, so two
    // zeros follow. 1e20 has n 21 and is still written out in full; 1e21 is not.
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 1234.5 splits after n = 4 of them into 1234 and 5.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // For 0.00012, n is -3, so three zeros stand between the point and 12. 1e-6 has n -5 and is
    // written 0.000001, while 1e-7 has n -6 and takes the exponent form below.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // 1.5e-7 has digits 15 and n -6, so the exponent written is n - 1 = -7. A single digit gets no
    // point: 1e21 becomes 1e+21.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

void writeString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    // U8_NEXT moves i past one whole character, so start and i bound the bytes that are copied
    // unchanged below. For an ill-formed sequence it sets c negative.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // an ill-formed sequence becomes U+FFFD, so the text stays valid UTF-8
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
  }
  out += '"';
}

// Does nothing in compact mode, so writeValue can call it without testing pretty at each place.
void newline(std::string& out, bool pretty, std::size_t level) {
  if (!pretty) return;
  out += '\n';
  out.append(level * 2, ' ');
}

// level is the indentation of the container itself: its elements go one level deeper, and the
// closing bracket returns to level.
void writeValue(std::string& out, const JSONValue& value, bool pretty, std::size_t level) {
  switch (value.kind()) {
    case JSONValue::Kind::null:
      out += "null";
      return;
    case JSONValue::Kind::boolean:
      out += *value.boolValue() ? "true" : "false";
      return;
    case JSONValue::Kind::number:
      writeNumber(out, *value.numberValue());
      return;
    case JSONValue::Kind::string:
      writeString(out, *value.stringValue());
      return;
    case JSONValue::Kind::array: {
      const auto& elements = *value.arrayValue();
      out += '[';
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        newline(out, pretty, level + 1);
        writeValue(out, element, pretty, level + 1);
      }
      // An empty array stays [] in pretty text too, since neither this break nor one in the loop
      // is written.
      if (!elements.empty()) newline(out, pretty, level);
      out += ']';
      return;
    }
    case JSONValue::Kind::object: {
      const auto& members = *value.objectValue();
      out += '{';
      bool first = true;
      // The map iterates in ascending key order, which is what makes the text canonical; no
      // sorting happens here.
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        newline(out, pretty, level + 1);
        writeString(out, key);
        out += pretty ? " : " : ":";
        writeValue(out, member, pretty, level + 1);
      }
      if (!members.empty()) newline(out, pretty, level);
      out += '}';
      return;
    }
  }
}

bool objectsEqual(const JSONValue::Object& lhs, const JSONValue::Object& rhs) {
  // The loop below tests only the left iterator against its end, so it relies on equal sizes.
  if (lhs.size() != rhs.size()) return false;
  // Usual case: identical key texts, so the sorted maps line up.
  bool aligned = true;
  for (auto l = lhs.begin(), r = rhs.begin(); l != lhs.end(); ++l, ++r) {
    if (l->first != r->first) {
      aligned = false;
      break;
    }
    // Final even if later keys differ, because covers would also pair these two byte-equal keys
    // first.
    if (!(l->second == r->second)) return false;
  }
  if (aligned) return true;
  // Keys may differ only in their normalization form; each side's keys must all be found in
  // the other, or two keys of one side could both match one key of the other.
  const auto covers = [](const JSONValue::Object& from, const JSONValue::Object& into) {
    for (const auto& [key, member] : from) {
      const JSONValue* other = nullptr;
      if (auto found = into.find(key); found != into.end()) {
        other = &found->second;
      } else {
        // This linear search runs only for a key without a byte-equal partner, so the ordinary
        // case stays a map lookup.
        for (const auto& [otherKey, otherMember] : into) {
          if (canonicallyEqual(key, otherKey)) {
            other = &otherMember;
            break;
          }
        }
      }
      if (other == nullptr || !(member == *other)) return false;
    }
    return true;
  };
  // Say lhs holds é both precomposed and decomposed, and rhs holds é and b, all with value 1.
  // Every key of lhs finds é in rhs, and only the second call notices that b has no partner.
  return covers(lhs, rhs) && covers(rhs, lhs);
}

}  // namespace

bool canonicallyEqual(std::string_view lhs, std::string_view rhs) {
  if (lhs == rhs) return true;
  // Both sides must be ASCII to settle it without ICU, because a non-ASCII character can normalize
  // to an ASCII one: the Kelvin sign U+212A becomes K.
  if (isASCII(lhs) && isASCII(rhs)) return false;
  return nfc(lhs) == nfc(rhs);
}

std::string canonicalForm(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  std::string out;
  // toUTF8String appends to out, which therefore starts empty.
  nfc(text).toUTF8String(out);
  return out;
}

// Finds the key by its exact bytes, without the normalization operator== applies to keys. A member
// holding null gives a pointer to that null value, not nullptr, and the pointer holds only while
// the member stays in the object.
const JSONValue* JSONValue::member(std::string_view key) const {
  const Object* members = objectValue();
  if (members == nullptr) return nullptr;
  auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

std::string JSONValue::jsonText(bool pretty) const {
  std::string out;
  writeValue(out, *this, pretty, 0);
  return out;
}

JSONValue JSONValue::parse(std::string_view text) {
  // The parser takes a NUL byte for the end of the text; JSON text never holds a raw one.
  if (text.find('\0') != std::string_view::npos) throw JSONValueError("JSONValue: a NUL byte in the text");
  Builder builder;
  // In strict mode anything but whitespace after the first value is an error, so "1 2" is refused.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    throw JSONValueError("JSONValue: " + (builder.failure().empty() ? std::string("unreadable JSON") : builder.failure()));
  }
  return std::move(builder.result());
}

bool operator==(const JSONValue& lhs, const JSONValue& rhs) {
  // Past this test both sides hold the same alternative, so none of the pointers dereferenced
  // below is null.
  if (lhs.kind() != rhs.kind()) return false;
  switch (lhs.kind()) {
    case JSONValue::Kind::null:
      return true;
    case JSONValue::Kind::boolean:
      return *lhs.boolValue() == *rhs.boolValue();
    case JSONValue::Kind::number:
      // A NaN differs even from itself, so a value that holds one does not equal its own copy.
      return *lhs.numberValue() == *rhs.numberValue();
    case JSONValue::Kind::string:
      return canonicallyEqual(*lhs.stringValue(), *rhs.stringValue());
    case JSONValue::Kind::array:
      // The vector comparison checks the sizes, then calls this operator for each pair of
      // elements.
      return *lhs.arrayValue() == *rhs.arrayValue();
    case JSONValue::Kind::object:
      return objectsEqual(*lhs.objectValue(), *rhs.objectValue());
  }
  return false;
}

void to_json(nlohmann::json& json, const JSONValue& value) { json = toJSON(value, 0); }

// fromJSON finishes before the assignment, so when it throws, value keeps what it held.
void from_json(const nlohmann::json& json, JSONValue& value) { value = fromJSON(json, 0); }

}  // namespace moravel::assistant
