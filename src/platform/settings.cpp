/*
 * Reads and writes single settings in a JSON file, converting loosely on the way out. Getters go
 * through valueFor, which loads the file and takes out one value; a value that does not fit reads
 * as absent, zero or false. Setters go through update, which loads the object, changes it and
 * saves it under the same process-wide lock. Nothing is cached between calls, so the file itself
 * is the shared state.
 */
#include "platform/settings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"

namespace moravel::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One lock for every store in the process: read-modify-write cycles never interleave,
// even between two instances that name the same file.
std::mutex& storeLock() {
    static std::mutex lock;
    return lock;
}

// The file's object, or an empty one when the file is missing or damaged.
json load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return json::object();
    return parsed;
}

// A bare file name has no parent, so there is no folder to make.
void save(const fs::path& file, const json& object) {
    if (file.has_parent_path()) makePrivateDirectory(file.parent_path());
    writeFileAtomically(file, object.dump(2) + "\n");
}

std::optional<json> valueFor(const fs::path& file, std::string_view key) {
    std::lock_guard guard(storeLock());
    json object = load(file);
    auto it = object.find(std::string(key));
    if (it == object.end()) return std::nullopt;
    return std::move(*it);
}

// Runs load, change and save under one lock. change returns whether it altered the object, and
// false skips the save, so removing an absent key neither rewrites nor creates the file. change
// must not call back into Settings, as the lock is not recursive.
template <typename Change>
void update(const fs::path& file, Change&& change) {
    std::lock_guard guard(storeLock());
    json object = load(file);
    if (change(object)) save(file, object);
}

// Cuts toward zero, so -2.7 gives -2. The bounds are tested first because converting a double
// outside the long long range is undefined behaviour; 1e19 gives the largest long long.
long long clampToInteger(double value) {
    if (std::isnan(value)) return 0;
    constexpr double top = 9223372036854775807.0;  // rounds to 2^63
    // top is one past the largest long long, so a value equal to it must clamp too.
    if (value >= top) return std::numeric_limits<long long>::max();
    if (value <= -top) return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

std::string_view trimmed(std::string_view text) {
    const char* space = " \t\n\r\f\v";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The whole text must be one number: " 42 " gives 42, while "4.5" leaves ".5" over and gives
// nothing. A number too large for long long also gives nothing; it is not clamped as a JSON number
// would be.
std::optional<long long> wholeNumber(std::string_view text) {
    text = trimmed(text);
    // from_chars takes a minus sign but no plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

long long toInteger(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // The library counts unsigned values as integers too, and parses non-negative numbers as
    // unsigned, so this branch must leave them out: reading 18446744073709551615 as long long
    // would give -1, where the next branch clamps.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        auto v = value.get<unsigned long long>();
        return v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(v);
    }
    if (value.is_number_float()) return clampToInteger(value.get<double>());
    if (value.is_string()) return wholeNumber(value.get_ref<const std::string&>()).value_or(0);
    return 0;
}

// Only a is lowered, and just its ASCII letters, so b must be given in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Runs before update, so a bad value is refused before the lock is taken or the file loaded.
json checkedString(std::string_view key, std::string_view value) {
    json text = std::string(value);
    try {
        (void)text.dump();  // throws on text that is not UTF-8
    } catch (const json::exception&) {
        throw std::invalid_argument("Settings::setString: the value of '" + std::string(key) +
                                    "' is not UTF-8 text");
    }
    return text;
}

}  // namespace

Settings::Settings() : file_(configDirectory() / "settings.json") {}

Settings::Settings(fs::path file) : file_(std::move(file)) {}

Settings& Settings::standard() {
    // Built on the first call, so the config folder is resolved then and stays fixed for the
    // process.
    static Settings store;
    return store;
}

std::optional<std::string> Settings::string(std::string_view key) const {
    auto value = valueFor(file_, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

long long Settings::integer(std::string_view key) const {
    auto value = valueFor(file_, key);
    return value ? toInteger(*value) : 0;
}

bool Settings::boolean(std::string_view key) const {
    auto value = valueFor(file_, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    // Compared as a double, since toInteger would cut 0.5 to 0 and read it as false.
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_number()) return toInteger(*value) != 0;
    if (value->is_string()) {
        std::string_view text = trimmed(value->get_ref<const std::string&>());
        if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "yes")) return true;
        return wholeNumber(text).value_or(0) != 0;
    }
    return false;
}

double Settings::number(std::string_view key) const {
    auto value = valueFor(file_, key);
    if (!value) return 0;
    if (value->is_number()) return value->get<double>();
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_string()) {
        std::string_view text = trimmed(value->get_ref<const std::string&>());
        double parsed = 0;
        // A number followed by other text, such as "1.5x", counts as no number and reads 0.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return parsed;
    }
    return 0;
}

bool Settings::contains(std::string_view key) const {
    return valueFor(file_, key).has_value();
}

void Settings::setString(std::string_view key, std::string_view value) {
    json text = checkedString(key, value);
    update(file_, [&](json& object) {
        object[std::string(key)] = std::move(text);
        return true;
    });
}

void Settings::setInteger(std::string_view key, long long value) {
    update(file_, [&](json& object) {
        object[std::string(key)] = value;
        return true;
    });
}

void Settings::setBoolean(std::string_view key, bool value) {
    update(file_, [&](json& object) {
        object[std::string(key)] = value;
        return true;
    });
}

void Settings::setNumber(std::string_view key, double value) {
    // JSON has no infinity or NaN; storing them would write null.
    if (!std::isfinite(value))
        throw std::invalid_argument("Settings::setNumber: the value of '" + std::string(key) +
                                    "' is not finite");
    update(file_, [&](json& object) {
        object[std::string(key)] = value;
        return true;
    });
}

void Settings::remove(std::string_view key) {
    update(file_, [&](json& object) { return object.erase(std::string(key)) > 0; });
}

}  // namespace moravel::platform
