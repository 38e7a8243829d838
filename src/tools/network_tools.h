/*
 * Declares the network tools' definitions and the typed form of their arguments. WeatherLocation
 * and ForecastDay are variants, so a value holds one way of naming a place or a day and cannot mix
 * two. Weather and Forecast build on them, and NetworkArguments wraps the arguments of one call to
 * one of the seven tools.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "tools/web_address.h"

namespace moravel::tools {

// {"type": "integer", "description", "minimum", "maximum"}; no null, no default.
assistant::JSONValue integerPropertySchema(std::string_view description, std::int64_t minimum,
                                           std::int64_t maximum);
// {"type": "number", "description", "minimum", "maximum"}; no null, no default.
assistant::JSONValue numberPropertySchema(std::string_view description, double minimum, double maximum);

// "place", "latitude", "longitude", "useCurrentLocation": shared by both weather tools.
const assistant::JSONValue::Object& weatherLocationProperties();

const std::vector<assistant::ToolDefinition>& networkToolDefinitions();

// Mirrors the weather tools' rule that exactly one of place, coordinates or current location is
// given. A default-made value is a Place with empty text, so it still has to be filled in.
struct WeatherLocation {
    struct Place {
        std::string text;
        friend bool operator==(const Place&, const Place&) = default;
    };
    struct Coordinate {
        // The schema limits latitude to -90 to 90 and longitude to -180 to 180, but this struct
        // checks neither. Equality compares the doubles exactly, so a rounded coordinate differs
        // from its source.
        double latitude = 0;
        double longitude = 0;
        friend bool operator==(const Coordinate&, const Coordinate&) = default;
    };
    struct CurrentLocation {
        friend bool operator==(const CurrentLocation&, const CurrentLocation&) = default;
    };
    std::variant<Place, Coordinate, CurrentLocation> value;
    friend bool operator==(const WeatherLocation&, const WeatherLocation&) = default;
};

// A default-made value is an Offset of 0 days, which the forecast schema calls today.
struct ForecastDay {
    struct Offset {
        std::int64_t days = 0;
        friend bool operator==(const Offset&, const Offset&) = default;
    };
    struct Weekday {
        // The type does not fix which day is 0, so the code that writes this number and the code
        // that reads it must agree.
        std::int64_t weekday = 0;
        friend bool operator==(const Weekday&, const Weekday&) = default;
    };
    // A default-made value has a count of 0 and so covers no days.
    struct Days {
        std::int64_t start = 0;
        std::int64_t count = 0;
        friend bool operator==(const Days&, const Days&) = default;
    };
    struct Date {
        std::string text;
        friend bool operator==(const Date&, const Date&) = default;
    };
    struct Weekend {
        friend bool operator==(const Weekend&, const Weekend&) = default;
    };
    std::variant<Offset, Weekday, Days, Date, Weekend> value;
    friend bool operator==(const ForecastDay&, const ForecastDay&) = default;
};

struct NetworkArguments {
    struct WebSearch {
        std::string query;
        // The default 0 lies outside the schema's range of 1 to 10, so set it before use.
        std::int64_t count = 0;
        friend bool operator==(const WebSearch&, const WebSearch&) = default;
    };
    struct WebFetch {
        // Stored as a URL and not as plain text, so the model's string has to be converted before
        // it can be put here.
        URL url;
        std::int64_t offset = 0;
        friend bool operator==(const WebFetch&, const WebFetch&) = default;
    };
    struct Weather {
        WeatherLocation location;
        friend bool operator==(const Weather&, const Weather&) = default;
    };
    struct Forecast {
        WeatherLocation location;
        ForecastDay day;
        friend bool operator==(const Forecast&, const Forecast&) = default;
    };
    struct PlacesSearch {
        std::string query;
        bool nearCurrentLocation = false;
        std::int64_t limit = 0;
        friend bool operator==(const PlacesSearch&, const PlacesSearch&) = default;
    };
    struct StockQuote {
        std::string symbol;
        friend bool operator==(const StockQuote&, const StockQuote&) = default;
    };
    struct PackageTrack {
        std::string number;
        // Absent when no carrier code was given, which the schema describes as auto-detect; no
        // special number is needed for that case.
        std::optional<std::int64_t> carrier;
        friend bool operator==(const PackageTrack&, const PackageTrack&) = default;
    };
    // The alternatives follow the order of the tool definitions. Moving one changes the variant's
    // index values, and moving the first also changes what a default-made value holds.
    std::variant<WebSearch, WebFetch, Weather, Forecast, PlacesSearch, StockQuote, PackageTrack> value;
    friend bool operator==(const NetworkArguments&, const NetworkArguments&) = default;
};

}  // namespace moravel::tools
