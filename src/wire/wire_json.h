#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/host_file.h"
#include "wire/uuid.h"
#include "wire/wire_errors.h"

namespace moravel::wire {

// The value forms of the phone link, for the records that travel on it and are stored in the
// same form. A missing key and a null value are alike absent; keys nobody asks for are
// ignored; every fault throws HostDecodingError.
class WireObject {
public:
    // `json` must be an object.
    explicit WireObject(const nlohmann::json& json, std::string_view what = "record");

    bool has(std::string_view key) const;  // present and not null
    const nlohmann::json& required(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    UUID uuid(std::string_view key) const;
    std::optional<UUID> optionalUUID(std::string_view key) const;
    std::string base64(std::string_view key) const;
    WireObject object(std::string_view key) const;
    const nlohmann::json::array_t& array(std::string_view key) const;

    const nlohmann::json& json() const { return json_; }

private:
    const nlohmann::json* find(std::string_view key) const;

    const nlohmann::json& json_;
    std::string_view what_;
};

// Single values in the wire forms; `key` only names the value in the error.
std::string wireString(const nlohmann::json& value, std::string_view key);
std::int64_t wireInt64(const nlohmann::json& value, std::string_view key);
double wireNumber(const nlohmann::json& value, std::string_view key);
bool wireBoolean(const nlohmann::json& value, std::string_view key);
UUID wireUUID(const nlohmann::json& value, std::string_view key);

// Writes an id as its upper-case text.
inline nlohmann::json wireJSON(const UUID& id) { return id.uuidString(); }
// Writes a finite number; throws HostEncodingError otherwise.
nlohmann::json wireJSON(double value);

// A record written by its to_json into a fully built value. nlohmann's converting
// constructor leaks the half-built value when a writer throws, so nested records that may
// refuse a number are always written this way.
template <typename T>
nlohmann::json recordJSON(const T& record) {
    nlohmann::json json;
    to_json(json, record);
    return json;
}

template <typename T>
nlohmann::json listJSON(const std::vector<T>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : list) array.push_back(recordJSON(element));
    return array;
}

// Throws HostEncodingError when any number inside `json` is NaN or infinite.
void requireFiniteNumbers(const nlohmann::json& json);

}  // namespace moravel::wire
