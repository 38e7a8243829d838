/*
 * Reads typed values out of parsed JSON and writes records back, refusing what does not fit its
 * wire form. The WireObject getters look a key up through find or required and hand the value to
 * the matching free wire function, which checks type and range and throws HostDecodingError naming
 * the key. On the way out a non-finite number raises HostEncodingError, either singly in wireJSON
 * or over a whole tree in requireFiniteNumbers. A WireObject holds a reference to the JSON and a
 * view of its label, so both must outlive it.
 */
#include "wire/wire_json.h"

#include <cmath>
#include <limits>
#include <vector>

#include "wire/base64.h"

namespace moravel::wire {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view key, std::string_view problem) {
    throw HostDecodingError(std::string(what) + " '" + std::string(key) + "': " + std::string(problem));
}

}  // namespace

WireObject::WireObject(const nlohmann::json& json, std::string_view what) : json_(json), what_(what) {
    if (!json.is_object()) throw HostDecodingError(std::string(what) + " is not a JSON object");
}

// Null is folded into absent here, so required reports a null key as missing and the optional
// getters give nullopt for it. The pointer leads into the wrapped JSON and holds only while that
// is alive and unmodified.
const nlohmann::json* WireObject::find(std::string_view key) const {
    const auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return nullptr;
    return &*it;
}

bool WireObject::has(std::string_view key) const { return find(key) != nullptr; }

const nlohmann::json& WireObject::required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) fail(what_, key, "missing");
    return *value;
}

std::string WireObject::string(std::string_view key) const { return wireString(required(key), key); }

// Only absence gives nullopt: a present value of the wrong type still throws, as in the other
// optional getters.
std::optional<std::string> WireObject::optionalString(std::string_view key) const {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    return wireString(*value, key);
}

std::int64_t WireObject::int64(std::string_view key) const { return wireInt64(required(key), key); }

std::optional<std::int64_t> WireObject::optionalInt64(std::string_view key) const {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    return wireInt64(*value, key);
}

double WireObject::number(std::string_view key) const { return wireNumber(required(key), key); }

std::optional<double> WireObject::optionalNumber(std::string_view key) const {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    return wireNumber(*value, key);
}

bool WireObject::boolean(std::string_view key) const { return wireBoolean(required(key), key); }

std::optional<bool> WireObject::optionalBoolean(std::string_view key) const {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    return wireBoolean(*value, key);
}

UUID WireObject::uuid(std::string_view key) const { return wireUUID(required(key), key); }

std::optional<UUID> WireObject::optionalUUID(std::string_view key) const {
    const auto* value = find(key);
    if (!value) return std::nullopt;
    return wireUUID(*value, key);
}

std::string WireObject::base64(std::string_view key) const {
    auto bytes = base64Decode(string(key));
    if (!bytes) fail(what_, key, "not padded standard Base64");
    return *std::move(bytes);
}

// The nested object takes its key as its label, so a fault such as a missing key inside it is
// reported under that key. The label is a view, so the text behind it must outlive the returned
// object, as a literal does.
WireObject WireObject::object(std::string_view key) const { return WireObject(required(key), key); }

const nlohmann::json::array_t& WireObject::array(std::string_view key) const {
    const auto& value = required(key);
    if (!value.is_array()) fail(what_, key, "not an array");
    return value.get_ref<const nlohmann::json::array_t&>();
}

std::string wireString(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) fail("value", key, "not a string");
    return value.get<std::string>();
}

// Takes a whole number however it is spelled: 5 and 5.0 both give 5, while 5.5 and 1e300 throw.
std::int64_t wireInt64(const nlohmann::json& value, std::string_view key) {
    // is_number_integer is also true for unsigned values, so they are excluded here; otherwise
    // 9223372036854775808 would come back negative instead of reaching the range check.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail("value", key, "outside the 64-bit range");
        return static_cast<std::int64_t>(n);
    }
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A literal just below -2^63 is read as a float rounded to -2^63, so that float is
        // refused too; every double strictly between -2^63 and 2^63 converts exactly.
        if (std::isfinite(d) && d == std::trunc(d) && d > -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        fail("value", key, "not a whole number within the 64-bit range");
    }
    fail("value", key, "not a whole number");
}

double wireNumber(const nlohmann::json& value, std::string_view key) {
    if (!value.is_number()) fail("value", key, "not a number");
    const double d = value.get<double>();
    if (!std::isfinite(d)) fail("value", key, "not a finite number");
    return d;
}

bool wireBoolean(const nlohmann::json& value, std::string_view key) {
    if (!value.is_boolean()) fail("value", key, "not true or false");
    return value.get<bool>();
}

// The type is checked first because get_ref on a non-string throws nlohmann's own type error, not
// HostDecodingError.
UUID wireUUID(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) fail("value", key, "not a UUID string");
    const auto id = UUID::parse(value.get_ref<const std::string&>());
    if (!id) fail("value", key, "not a well-formed UUID");
    return *id;
}

nlohmann::json wireJSON(double value) {
    if (!std::isfinite(value)) throw HostEncodingError("a number is not finite");
    return value;
}

// nlohmann dumps NaN and infinity as null without complaint, so a tree has to be walked to find
// them. The order of the walk does not matter, since the first bad number ends it.
void requireFiniteNumbers(const nlohmann::json& json) {
    // An explicit stack: the value may be deep.
    std::vector<const nlohmann::json*> pending{&json};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float()) {
            if (!std::isfinite(value->get<double>())) throw HostEncodingError("a number is not finite");
        } else if (value->is_structured()) {
            // Iterating an object yields its values, so one loop serves arrays and objects alike.
            for (const auto& element : *value) pending.push_back(&element);
        }
    }
}

void to_json(nlohmann::json& json, const HostFileInfo& file) {
    json = nlohmann::json::object();
    json["name"] = file.name;
    json["mime"] = file.mime;
    json["bytes"] = file.bytes;
    json["sha256"] = file.sha256;
}

// Braced initialisers run left to right, so the first faulty key in this order is the one
// reported. The target is assigned only after all four reads, and so keeps its old value when one
// throws.
void from_json(const nlohmann::json& json, HostFileInfo& file) {
    const WireObject object(json, "file");
    file = HostFileInfo{object.string("name"), object.string("mime"), object.int64("bytes"),
                        object.string("sha256")};
}

}  // namespace moravel::wire
