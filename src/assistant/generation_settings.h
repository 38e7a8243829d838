#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace moravel::assistant {

enum class ReasoningMode { fast, deep };

inline constexpr std::array allReasoningModes{ReasoningMode::fast, ReasoningMode::deep};

// The raw text of a mode, and back; the reverse is exact, letter case included.
std::string_view rawValue(ReasoningMode mode);
std::optional<ReasoningMode> parseReasoningMode(std::string_view raw);

// Sampling and budget settings of one request, chosen on the phone.
struct GenerationSettings {
  std::int64_t contextSize = 0;
  ReasoningMode mode = ReasoningMode::fast;
  std::int64_t maximumOutputTokens = 0;
  std::int64_t reasoningTokenBudget = 0;
  float temperature = 0;
  float topP = 0;
  std::int32_t topK = 0;
  std::optional<std::uint32_t> seed;  // absent: the engine seeds at random

  // 4096 tokens, fast, 512 out, 768 reasoning, temperature 0.7, top-p 0.8, top-k 20, no seed.
  static const GenerationSettings& standard();

  // The engine compares settings with its previous request's to decide whether to rebuild
  // its sampler; the floats compare as floats.
  friend bool operator==(const GenerationSettings&, const GenerationSettings&) = default;
};

// JSON form: every key but "seed" required, each number within its field's type; "seed"
// written only when present, a missing or null one reads as absent. Decoding throws
// JSONValueError.
void to_json(nlohmann::json& json, ReasoningMode mode);
void from_json(const nlohmann::json& json, ReasoningMode& mode);
void to_json(nlohmann::json& json, const GenerationSettings& settings);
// Keys in the order of the fields, as the settings' text has them.
void to_json(nlohmann::ordered_json& json, const GenerationSettings& settings);
void from_json(const nlohmann::json& json, GenerationSettings& settings);

}  // namespace moravel::assistant

template <>
struct std::hash<moravel::assistant::ReasoningMode> {
  std::size_t operator()(moravel::assistant::ReasoningMode mode) const noexcept {
    return static_cast<std::size_t>(mode);
  }
};
