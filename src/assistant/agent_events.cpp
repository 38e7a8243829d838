/*
 * Compares assistant activities and converts generation metrics to and from JSON. Equality
 * dispatches on both variants at once, so the case and its payload are checked together. The
 * encoder and decoder use the same keys, and a field added to one must be added to the other.
 * Decoding either fills the whole record or throws and leaves the caller's value as it was.
 */
#include "assistant/agent_events.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "assistant/json_coding.h"

namespace moravel::assistant {

namespace {

// Two activities of the same payload-carrying case pick an exact overload; other pairs fall to the
// template.
struct SameActivity {
    bool operator()(const AssistantActivity::Running& lhs, const AssistantActivity::Running& rhs) const {
        return canonicallyEqual(lhs.what, rhs.what);
    }
    bool operator()(const AssistantActivity::WaitingForConsent& lhs,
                    const AssistantActivity::WaitingForConsent& rhs) const {
        return canonicallyEqual(lhs.what, rhs.what);
    }
    bool operator()(const AssistantActivity::ChangingVideo& lhs,
                    const AssistantActivity::ChangingVideo& rhs) const {
        return lhs.step == rhs.step;
    }
    // The non-template overloads win for equal types, so this one sees differing cases or cases
    // without payload: Thinking with Thinking is true, Running with Thinking is false. A new case
    // with a payload needs its own overload, or two different payloads would compare equal.
    template <typename Lhs, typename Rhs>
    bool operator()(const Lhs&, const Rhs&) const {
        return std::is_same_v<Lhs, Rhs>;
    }
};

// Accepts whole numbers in float form too: 3.0 reads as 3, while 3.5, -1 and 2^64 throw.
std::uint64_t readUnsigned(const nlohmann::json& value, std::string_view key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The sign is tested on the signed value first, because a negative number would wrap to a huge
    // one when converted.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^64 and beyond do not fit.
        if (std::isfinite(number) && number >= 0 && number < 18446744073709551616.0 &&
            number == std::floor(number))
            return static_cast<std::uint64_t>(number);
    }
    throw JSONValueError(std::string(key) + ": expected an unsigned integer");
}

}  // namespace

bool operator==(const AssistantActivity& lhs, const AssistantActivity& rhs) {
    return std::visit(SameActivity{}, lhs.value, rhs.value);
}

void to_json(nlohmann::ordered_json& json, const GenerationMetrics& metrics) {
    // ordered_json keeps insertion order, so the order of the assignments below is the order of
    // the keys in the text.
    json = nlohmann::ordered_json::object();
    json["promptTokens"] = metrics.promptTokens;
    json["reusedPromptTokens"] = metrics.reusedPromptTokens;
    json["generatedTokens"] = metrics.generatedTokens;
    json["prefillSeconds"] = json_coding::numberJSON(metrics.prefillSeconds);
    json["generationSeconds"] = json_coding::numberJSON(metrics.generationSeconds);
    if (metrics.timeToFirstTokenSeconds)
        json["timeToFirstTokenSeconds"] = json_coding::numberJSON(*metrics.timeToFirstTokenSeconds);
    json["modelLoadSeconds"] = json_coding::numberJSON(metrics.modelLoadSeconds);
    json["peakResidentBytes"] = metrics.peakResidentBytes;
    if (metrics.estimatedKVBytes) json["estimatedKVBytes"] = *metrics.estimatedKVBytes;
    json["endedAtTokenLimit"] = metrics.endedAtTokenLimit;
}

void from_json(const nlohmann::json& json, GenerationMetrics& metrics) {
    using namespace json_coding;
    expectObject(json, "GenerationMetrics");
    // Filled apart from `metrics` and moved over at the end, since any read below may throw
    // halfway.
    GenerationMetrics read;
    read.promptTokens = readInteger<std::int64_t>(required(json, "promptTokens"), "promptTokens");
    read.reusedPromptTokens =
        readInteger<std::int64_t>(required(json, "reusedPromptTokens"), "reusedPromptTokens");
    read.generatedTokens = readInteger<std::int64_t>(required(json, "generatedTokens"), "generatedTokens");
    read.prefillSeconds = readDouble(required(json, "prefillSeconds"), "prefillSeconds");
    read.generationSeconds = readDouble(required(json, "generationSeconds"), "generationSeconds");
    if (const auto* value = optional(json, "timeToFirstTokenSeconds"))
        read.timeToFirstTokenSeconds = readDouble(*value, "timeToFirstTokenSeconds");
    read.modelLoadSeconds = readDouble(required(json, "modelLoadSeconds"), "modelLoadSeconds");
    read.peakResidentBytes = readUnsigned(required(json, "peakResidentBytes"), "peakResidentBytes");
    if (const auto* value = optional(json, "estimatedKVBytes"))
        read.estimatedKVBytes = readUnsigned(*value, "estimatedKVBytes");
    read.endedAtTokenLimit = readBool(required(json, "endedAtTokenLimit"), "endedAtTokenLimit");
    metrics = std::move(read);
}

}  // namespace moravel::assistant
