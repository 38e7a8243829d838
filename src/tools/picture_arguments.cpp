/*
 * Turns the arguments of image.generate and image.edit calls into typed requests, and builds the
 * two tool definitions that advertise those arguments. ImageArguments::decode picks the decoder by
 * tool name; each decoder first rejects unknown properties, then reads its fields one by one and
 * throws at the first bad one. Choices such as the aspect pass through readChoice, which yields an
 * index into a text array that is then cast to the enumeration. The schemas and the decoders share
 * the same text arrays and limits, so what is offered and what is accepted change together.
 */
#include "tools/picture_arguments.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "assistant/assistant_error.h"
#include "assistant/schema_builders.h"
#include "assistant/tool_argument_readers.h"
#include "assistant/tool_catalog.h"
#include "tools/media_references.h"
#include "tools/network_tools.h"

namespace moravel::tools {

using assistant::AssistantError;
using assistant::JSONValue;

namespace {

// The order of each array must match its enumeration in the header, because indexes are cast to
// enumerators and back. For example, "photo" is at index 2 and LivingPhotoSource::photo has the
// value 2; reordering one side alone would silently change what a text means.
constexpr std::array<std::string_view, 3> aspectValues{"square", "portrait", "landscape"};
constexpr std::array<std::string_view, 3> sourceValues{"latest", "drawing", "photo"};
constexpr std::array<std::string_view, 3> motionValues{"orbit", "sway", "push"};
// 2^32 - 1, the largest std::uint32_t. It needs a 64-bit type here because it does not fit in a
// signed 32-bit integer.
constexpr std::int64_t seedMaximum = 4294967295;
constexpr std::int64_t promptLimit = 500;

std::string lowercased(const std::string& text) {
    std::string lower;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

// Absent or null gives the default; otherwise the index of the lower-cased text's raw value.
template <std::size_t N>
std::optional<std::size_t> readChoice(const JSONValue* value, std::string_view key,
                                      const std::array<std::string_view, N>& values) {
    if (value == nullptr || value->isNull()) return std::nullopt;
    const std::string* text = value->stringValue();
    if (text == nullptr)
        throw AssistantError::invalidArguments("'" + std::string(key) + "' must be a string");
    // Only the input is lower-cased, so the entries in values must themselves be lower case or
    // they could never match.
    const std::string lower = lowercased(*text);
    for (std::size_t index = 0; index < N; ++index) {
        if (values[index] == lower) return index;
    }
    // Lists the accepted texts in array order, for example "'aspect' must be one of square,
    // portrait, landscape".
    std::string message = "'" + std::string(key) + "' must be one of ";
    for (std::size_t index = 0; index < N; ++index) {
        if (index > 0) message += ", ";
        message += values[index];
    }
    throw AssistantError::invalidArguments(message);
}

// Folds a missing key and an explicit null into nullptr, so optional arguments need one test. The
// pointer refers into arguments and is valid only while that map is alive and the entry remains in
// it.
const JSONValue* present(const JSONValue::Object& arguments, std::string_view key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

std::optional<std::uint32_t> readSeed(const JSONValue::Object& arguments) {
    if (present(arguments, "seed") == nullptr) return std::nullopt;
    // The range 0 to seedMaximum given to the reader is what keeps this narrowing cast from losing
    // bits.
    return static_cast<std::uint32_t>(assistant::readIntegerArgument("seed", 0, seedMaximum, arguments));
}

// The limits lie halfway between the real side lengths 512, 768 and 1024, so a requested side goes
// to the nearest one and a tie goes to the smaller: 640 gives small, 641 medium, 896 medium and
// 897 large.
PictureSize sizeForSide(std::int64_t side) {
    if (side <= 640) return PictureSize::small;
    if (side <= 896) return PictureSize::medium;
    return PictureSize::large;
}

// The order of the reads decides which error is reported when several arguments are bad: an
// unknown property comes first, then aspect, seed, size and finally prompt.
ImageGenerationRequest decodeGenerate(const JSONValue::Object& arguments) {
    assistant::rejectUnexpectedProperties({"prompt", "aspect", "seed", "size"}, arguments);
    ImageGenerationRequest request;
    request.aspect = ImageArguments::parseAspect(present(arguments, "aspect"), "aspect", ImageAspect::square);
    request.seed = readSeed(arguments);
    // Without a size the field stays empty rather than taking a default, so later code can tell
    // "not asked for" from small.
    if (present(arguments, "size") != nullptr) {
        request.size = sizeForSide(assistant::readIntegerArgument("size", 256, 4096, arguments));
    }
    request.prompt = assistant::readRequiredTextArgument("prompt", promptLimit, false, arguments);
    return request;
}

JSONValue enumSchema(std::string_view description, const std::array<std::string_view, 3>& values) {
    return assistant::enumPropertySchema(description, std::vector<std::string>(values.begin(), values.end()));
}

JSONValue seedSchema(std::string_view description) {
    return tools::integerPropertySchema(description, 0, seedMaximum);
}

// promptLimit and seedMaximum appear both in these schemas and in the decoders above and below, so
// a new limit needs only one edit. The texts in the enumSchema calls name defaults that the
// decoders set separately; those have to be changed by hand in both places.
std::vector<assistant::ToolDefinition> buildImageTools() {
    std::vector<assistant::ToolDefinition> tools;
    tools.push_back(
        {"image.generate",
         "Create a new picture on this iPhone from a text description (drawings, paintings, illustrations, "
         "photo-like "
         "images). Nothing is sent off the device. prompt describes the picture in English: subject, "
         "setting, style, "
         "colors. The picture is shown to the user in the chat; do not describe it at length afterwards. Not "
         "for "
         "finding, editing or reading existing photos.",
         assistant::objectSchema(
             {"prompt"},
             {{"prompt", assistant::stringPropertySchema(
                             "What to draw: subject, setting and style, single line.", promptLimit, false)},
              {"aspect", enumSchema("Picture shape. Defaults to square.", aspectValues)},
              {"seed", seedSchema("Optional seed to repeat an earlier picture exactly.")}}),
         assistant::ToolRisk::readOnly});
    tools.push_back(
        {"image.edit",
         "Change a picture or photo that is already in this conversation (one you drew, one the user "
         "attached, or one "
         "a photo search showed), on this iPhone: add or remove things, change the style, background, colors "
         "or mood. "
         "Nothing is sent off the device. instruction is the change as one English command, e.g. 'put a "
         "party hat on "
         "the dog', 'make it an anime drawing'. The new picture is shown to the user in the chat; do not "
         "describe it "
         "at length afterwards. Not for drawing something new from a description alone.",
         assistant::objectSchema(
             {"instruction"},
             {{"instruction", assistant::stringPropertySchema("The change to make, as one English command.",
                                                              promptLimit, false)},
              {"picture",
               enumSchema("Which picture: latest (default, the newest one shown), drawing (the newest "
                          "picture you drew or changed) or photo (the newest photo, attached or found by a "
                          "photo search).",
                          sourceValues)},
              {"image",
               assistant::stringPropertySchema(
                   "Optional: one exact picture: found1, found2\u2026 for the photos of the latest photo "
                   "search, or a file name an earlier result gave.",
                   64, false)},
              {"seed", seedSchema("Optional seed to repeat an earlier change exactly.")}}),
         assistant::ToolRisk::readOnly});
    return tools;
}

}  // namespace

std::string_view ImageAspect::rawValue() const {
    return aspectValues[value_];
}

// Compares exactly, so "Square" gives nothing here although parseAspect would accept it.
std::optional<ImageAspect> ImageAspect::fromRawValue(std::string_view raw) {
    for (std::size_t index = 0; index < aspectValues.size(); ++index) {
        if (aspectValues[index] == raw) return ImageAspect(static_cast<Value>(index));
    }
    return std::nullopt;
}

ImageAspect ImageAspect::nearest(std::int64_t width, std::int64_t height) {
    // Must come before the division and the logarithms, which have no useful result for a zero or
    // negative side.
    if (width <= 0 || height <= 0) return square;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    const double toPortrait = std::fabs(std::log(ratio * 624.0 / 416.0));
    const double toSquare = std::fabs(std::log(ratio));
    const double toLandscape = std::fabs(std::log(ratio * 416.0 / 624.0));
    // Both comparisons are strict, so a tie between square and either of the other shapes goes to
    // square.
    const bool portraitWins = toPortrait < toSquare;
    const double better = portraitWins ? toPortrait : toSquare;
    if (toLandscape < better) return landscape;
    return portraitWins ? portrait : square;
}

int PictureSize::rawValue() const {
    static constexpr std::array<int, 3> sides{512, 768, 1024};
    return sides[value_];
}

// The inverse of rawValue, so the two lists of numbers have to change together. Unlike sizeForSide
// it does not round: 640 gives nothing.
std::optional<PictureSize> PictureSize::fromRawValue(std::int64_t raw) {
    switch (raw) {
        case 512:
            return PictureSize(small);
        case 768:
            return PictureSize(medium);
        case 1024:
            return PictureSize(large);
        default:
            return std::nullopt;
    }
}

void to_json(nlohmann::json& json, PictureSize size) {
    json = size.rawValue();
}

void from_json(const nlohmann::json& json, PictureSize& size) {
    // Only JSON integers pass; 512.0 is stored as a floating-point number and is refused. size is
    // assigned after the check, so a failure leaves it unchanged.
    const auto parsed =
        json.is_number_integer() ? PictureSize::fromRawValue(json.get<std::int64_t>()) : std::nullopt;
    if (!parsed) throw assistant::JSONValueError("a picture size must be 512, 768 or 1024");
    size = *parsed;
}

std::string_view rawValue(LivingPhotoSource source) {
    return sourceValues[static_cast<std::size_t>(source)];
}
std::string_view rawValue(LivingPhotoMotion motion) {
    return motionValues[static_cast<std::size_t>(motion)];
}

LivingPhotoSource ImageArguments::parseSource(const JSONValue* value, std::string_view key,
                                              LivingPhotoSource fallback) {
    const auto index = readChoice(value, key, sourceValues);
    return index ? static_cast<LivingPhotoSource>(*index) : fallback;
}

ImageAspect ImageArguments::parseAspect(const JSONValue* value, std::string_view key, ImageAspect fallback) {
    const auto index = readChoice(value, key, aspectValues);
    return index ? ImageAspect(static_cast<ImageAspect::Value>(*index)) : fallback;
}

LivingPhotoMotion ImageArguments::parseMotion(const JSONValue* value, std::string_view key,
                                              LivingPhotoMotion fallback) {
    const auto index = readChoice(value, key, motionValues);
    return index ? static_cast<LivingPhotoMotion>(*index) : fallback;
}

ImageEditRequest ImageArguments::decodeEdit(const JSONValue::Object& arguments) {
    assistant::rejectUnexpectedProperties({"instruction", "picture", "image", "seed"}, arguments);
    ImageEditRequest request;
    // The picture choice is read even when image names an exact picture, so a bad picture value
    // fails the call either way.
    request.source = parseSource(present(arguments, "picture"), "picture", LivingPhotoSource::latest);
    if (const JSONValue* image = present(arguments, "image")) {
        const std::string* text = image->stringValue();
        if (text == nullptr) throw AssistantError::invalidArguments("'image' must be a string");
        // A search reference such as found2 is tried first and a media file name second. The
        // else-if chain fills one of the two fields at most, and text that is neither throws
        // instead of falling back to source.
        if (const auto found = tools::parseFoundPhotoReference(*text)) {
            request.found = *found;
        } else if (const auto id = tools::uuidFromMediaFileName(*text)) {
            request.image = *id;
        } else {
            throw AssistantError::invalidArguments(
                "'image' must be found1, found2\u2026 for a photo of the latest photo search, or the file "
                "name of a "
                "picture in this conversation");
        }
    }
    request.seed = readSeed(arguments);
    request.instruction = assistant::readRequiredTextArgument("instruction", promptLimit, false, arguments);
    return request;
}

ImageArguments ImageArguments::decode(const assistant::ToolCall& call) {
    const bool generate = call.name == "image.generate";
    // The name is checked before the arguments, so an unknown tool is reported as such even when
    // its arguments are not an object.
    if (!generate && call.name != "image.edit") throw AssistantError::unknownTool(call.name);
    const JSONValue::Object* arguments = call.arguments.objectValue();
    if (arguments == nullptr) throw AssistantError::invalidArguments("arguments must be a JSON object");
    if (generate) return ImageArguments{decodeGenerate(*arguments)};
    return ImageArguments{decodeEdit(*arguments)};
}

const std::vector<assistant::ToolDefinition>& imageToolDefinitions() {
    static const std::vector<assistant::ToolDefinition> tools = buildImageTools();
    return tools;
}

void provideImageToolFamily() {
    // Passes the function rather than its result, since the list comes into being when
    // imageToolDefinitions is first called.
    assistant::provideToolFamily(assistant::ToolFamily::image, &imageToolDefinitions);
}

}  // namespace moravel::tools
