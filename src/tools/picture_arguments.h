#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "link/uuid.h"

namespace moravel::tools {

// The picture's shape; raw values "square", "portrait", "landscape".
class ImageAspect {
public:
    enum Value { square, portrait, landscape };
    constexpr ImageAspect(Value value = square) : value_(value) {}
    constexpr operator Value() const { return value_; }

    std::string_view rawValue() const;
    // Exactly one of the three lower-case raw values.
    static std::optional<ImageAspect> fromRawValue(std::string_view raw);
    // The aspect nearest to width:height on a log scale; square for a non-positive side.
    static ImageAspect nearest(std::int64_t width, std::int64_t height);

private:
    Value value_;
};

// The drawing size class; raw values are side lengths in pixels.
class PictureSize {
public:
    enum Value { small, medium, large };
    constexpr PictureSize(Value value = small) : value_(value) {}
    constexpr operator Value() const { return value_; }

    int rawValue() const;
    // Exactly 512, 768 or 1024.
    static std::optional<PictureSize> fromRawValue(std::int64_t raw);

private:
    Value value_;
};

// Coded as its raw integer; decoding accepts exactly 512, 768 or 1024.
void to_json(nlohmann::json& json, PictureSize size);
void from_json(const nlohmann::json& json, PictureSize& size);

enum class LivingPhotoSource { latest, drawing, photo };
enum class LivingPhotoMotion { orbit, sway, push };
std::string_view rawValue(LivingPhotoSource source);
std::string_view rawValue(LivingPhotoMotion motion);

struct ImageGenerationRequest {
    std::string prompt;
    ImageAspect aspect;
    std::optional<std::uint32_t> seed;
    std::optional<PictureSize> size;
    friend bool operator==(const ImageGenerationRequest&, const ImageGenerationRequest&) = default;
};

// At most one of `image` and `found` is set.
struct ImageEditRequest {
    std::string instruction;
    LivingPhotoSource source = LivingPhotoSource::latest;
    std::optional<link::UUID> image;  // a picture named by its media file name
    std::optional<std::uint32_t> seed;
    std::optional<std::int64_t> found;  // photo N of the latest photo search
    friend bool operator==(const ImageEditRequest&, const ImageEditRequest&) = default;
};

// The arguments of "image.generate" or "image.edit". Every failure is an AssistantError:
// unknownTool for another name, invalidArguments with the argument's message otherwise.
struct ImageArguments {
    std::variant<ImageGenerationRequest, ImageEditRequest> value;  // generate, edit
    friend bool operator==(const ImageArguments&, const ImageArguments&) = default;

    // Reads only the call's name and arguments.
    static ImageArguments decode(const assistant::ToolCall& call);
    static ImageEditRequest decodeEdit(const assistant::JSONValue::Object& arguments);

    // Absent or null gives the default; a text is matched without regard to case; `key` names
    // the argument in messages.
    static LivingPhotoSource parseSource(const assistant::JSONValue* value, std::string_view key,
                                         LivingPhotoSource fallback);
    static ImageAspect parseAspect(const assistant::JSONValue* value, std::string_view key,
                                   ImageAspect fallback);
    static LivingPhotoMotion parseMotion(const assistant::JSONValue* value, std::string_view key,
                                         LivingPhotoMotion fallback);
};

// "image.generate" then "image.edit", built once.
const std::vector<assistant::ToolDefinition>& imageToolDefinitions();

// Hands imageToolDefinitions to the tool catalog; call at start-up before the catalog is read.
void provideImageToolFamily();

}  // namespace moravel::tools
