/*
 * Defines the video.animate, video.generate and video.edit tools and reads their JSON arguments
 * into typed requests. VideoArguments::init is the way in: it checks the tool name, then that the
 * arguments are an object, and hands that object to the reader for the tool. Each reader first
 * rejects unknown keys and then gives optional settings that are missing or null their defaults.
 * Schemas and readers state names, ranges and defaults separately in many places, so a change to
 * one usually has to be made in the other too.
 */
#include "tools/video_arguments.h"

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

// Shared by the schemas and the readers, so prompt and instruction have the same limit in both.
constexpr std::int64_t textLimit = 500;
// The description of seconds is built from this number, so the text follows it. It is also the
// length added when extend is true and no seconds are given.
constexpr std::int64_t generateDefaultSeconds = 2;

// Gives null both for a missing key and for a JSON null, so {"seconds": null} gets the default
// just like a call without seconds. The pointer leads into arguments and must not outlive it.
const JSONValue* present(const JSONValue::Object& arguments, std::string_view key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

// Reads the video.animate arguments, of which none is required: an empty object gives the latest
// picture, the orbit motion and 3 seconds.
LivingPhotoRequest initAnimate(const JSONValue::Object& arguments) {
    assistant::rejectUnexpectedProperties({"picture", "motion", "seconds"}, arguments);
    LivingPhotoRequest request;
    request.source =
        ImageArguments::parseSource(present(arguments, "picture"), "picture", LivingPhotoSource::latest);
    request.motion =
        ImageArguments::parseMotion(present(arguments, "motion"), "motion", LivingPhotoMotion::orbit);
    // The default is chosen before the range check, so a missing value never reaches
    // readIntegerArgument. The bounds 2 and 4 repeat those in the schema.
    request.seconds = present(arguments, "seconds") == nullptr
                          ? 3
                          : assistant::readIntegerArgument("seconds", 2, 4, arguments);
    return request;
}

std::vector<assistant::ToolDefinition> buildVideoTools() {
    // Used by both the animate and the generate schema, so the two offer the same sources.
    const std::vector<std::string> pictures{"latest", "drawing", "photo"};
    std::vector<assistant::ToolDefinition> tools;
    tools.push_back(
        {"video.animate",
         "Bring a picture from this conversation to life on this iPhone: a short, looping video with a "
         "gentle 3D "
         "camera move, made from a picture you drew or a photo the user attached. Nothing is sent off the "
         "device. The "
         "video is shown to the user in the chat; do not describe it at length afterwards. Not for drawing a "
         "new "
         "picture.",
         assistant::objectSchema(
             {},
             {{"picture", assistant::enumPropertySchema(
                              "Which picture: latest (default, the newest picture of either kind), drawing "
                              "(the newest picture you drew) or photo (the newest photo the user attached).",
                              pictures)},
              {"motion", assistant::enumPropertySchema(
                             "Camera move: orbit (default, a gentle circle), sway (side to side) or push (in "
                             "and back out).",
                             {"orbit", "sway", "push"})},
              {"seconds",
               tools::integerPropertySchema("Length of the loop in seconds. Defaults to 3.", 2, 4)}}),
         assistant::ToolRisk::readOnly});
    // The list of required properties is empty because the description allows a call without
    // arguments, made from the user's own words or as a longer version of the latest video.
    tools.push_back(
        {"video.generate",
         "Make a new video with real motion on this iPhone, 2 seconds to 10 minutes long (10 minutes is the "
         "most; "
         "anything over a minute is allowed, and the user is shown a warning about the time it takes): from "
         "a "
         "description (you first draw the opening frame, then it is animated) or by animating a picture from "
         "this "
         "conversation. Or make the latest video in this conversation longer (the user says make it longer, "
         "continue "
         "the video, add 2 more seconds): set extend to true. Every argument is optional; called with none, "
         "the video "
         "is made from the user's own words, or the latest video gets 2 seconds longer when they asked for "
         "that, so "
         "call it instead of asking. Takes about 40 seconds for every 2 seconds of video (a minute of video "
         "takes "
         "about 20 minutes) and pauses while Moravel is not on screen; the user can stop it and keep what is "
         "made so "
         "far; nothing is sent off the device. The video is shown to the user in the chat; do not describe "
         "it at "
         "length afterwards. For a quick looping camera move over an existing picture, use video.animate "
         "instead.",
         assistant::objectSchema(
             {}, {{"prompt", assistant::stringPropertySchema(
                                 "What the video shows and how it moves, in English, single "
                                 "line: subject, scene, style and the "
                                 "motion (for example: a red fox running through deep snow in "
                                 "a pine forest). Required unless "
                                 "picture is given or extend is true; with a picture, describe "
                                 "the motion; with extend, optionally "
                                 "say what happens next.",
                                 textLimit, false)},
                  {"picture",
                   assistant::enumPropertySchema(
                       "Animate a picture from this conversation instead of drawing a new one: latest (the "
                       "newest picture of either kind), drawing (the newest picture you drew) or photo (the "
                       "newest photo the user attached). Omit to start from the description.",
                       pictures)},
                  {"seconds",
                   tools::integerPropertySchema(
                       "Length in seconds, in steps of 2 (an odd number is rounded up): a minute is 60, "
                       "10 minutes (600) is the most. With extend, the seconds to add. Defaults to " +
                           std::to_string(generateDefaultSeconds) + ".",
                       2, 600)},
                  {"aspect",
                   assistant::enumPropertySchema("Video shape. Defaults to landscape. Not used with extend.",
                                                 {"square", "portrait", "landscape"})},
                  {"extend",
                   JSONValue::object({{"type", "boolean"},
                                      {"description",
                                       "true to make the latest video in this conversation longer instead of "
                                       "making a new one; it continues where that video ends. Do not give "
                                       "picture or aspect with it."}})}}),
         assistant::ToolRisk::readOnly});
    // instruction is the one required property among the three video tools, and
    // VideoEditRequest::init reads it as required too.
    tools.push_back(
        {"video.edit",
         "Change a video that is already in this conversation (one you made or brought to life), on this "
         "iPhone, when "
         "the user asks to change it: make it night, make the fox blue, turn it into anime, add snow, make "
         "it black "
         "and white. You change the frame the video starts from as asked, then make the video again from it "
         "with the "
         "same motion, length and size. Nothing is sent off the device. instruction is the change as one "
         "English "
         "command, e.g. 'make it night'. The new video is shown to the user in the chat after the original, "
         "which is "
         "kept; do not describe it at length afterwards. Not for a new video from a description, or for "
         "making a "
         "video longer (video.generate).",
         assistant::objectSchema(
             {"instruction"},
             {{"instruction", assistant::stringPropertySchema("The change to make, as one English command.",
                                                              textLimit, false)},
              {"video",
               assistant::stringPropertySchema(
                   "Optional: one exact video, as the file name an earlier result gave (to change an earlier "
                   "video instead, e.g. the original); omit for the newest video.",
                   64, false)}}),
         assistant::ToolRisk::readOnly});
    return tools;
}

}  // namespace

// Values are read in a fixed order that decides which error comes first. A bad picture value is
// reported before the conflict with extend, but the conflict with aspect is reported before the
// aspect's value is looked at.
VideoGenerationRequest VideoGenerationRequest::init(const JSONValue::Object& arguments) {
    // Without this check a misspelt key such as "second" would be ignored, and the user would get
    // the default 2 seconds with no error.
    assistant::rejectUnexpectedProperties({"prompt", "picture", "seconds", "aspect", "extend"}, arguments);
    VideoGenerationRequest request;
    // A missing prompt is not an error here, even when there is neither a picture nor extend, so
    // code that uses the request must be ready for that.
    request.prompt = assistant::readOptionalTextArgument("prompt", textLimit, false, arguments);
    // The picture stays unset unless the call gives one, whereas video.animate falls back to the
    // latest. Filling in a default here would turn each call with just a prompt into an animation
    // of an existing picture and would make extend fail its check below.
    if (const JSONValue* picture = present(arguments, "picture")) {
        request.picture = ImageArguments::parseSource(picture, "picture", LivingPhotoSource::latest);
    }
    // Missing and false mean the same, a new video.
    const bool extend = assistant::readOptionalBoolArgument("extend", arguments).value_or(false);
    if (extend) {
        // A null picture was left unset above, so {"extend": true, "picture": null} passes this
        // check.
        if (request.picture) {
            throw AssistantError::invalidArguments(
                "'extend' continues the latest video; do not give a 'picture'");
        }
        // Looks at the raw argument, because request.aspect becomes landscape below even when the
        // call gave none and could not show the difference.
        if (present(arguments, "aspect") != nullptr) {
            throw AssistantError::invalidArguments(
                "'extend' keeps the video's shape; do not give an 'aspect'");
        }
    }
    // No rounding to steps of 2 is done in this function, so do not count on an even number: 5
    // lies within the range of 2 to 600. With extend, this is the time to add and not the whole
    // length.
    request.seconds = present(arguments, "seconds") == nullptr
                          ? generateDefaultSeconds
                          : assistant::readIntegerArgument("seconds", 2, 600, arguments);
    // With extend this is still set to landscape, which says nothing about the video being
    // continued, so check extendsLatest before using it.
    request.aspect =
        ImageArguments::parseAspect(present(arguments, "aspect"), "aspect", ImageAspect::landscape);
    request.extendsLatest = extend;
    return request;
}

// Reads the video.edit arguments. The video is read before the instruction, so when both are wrong
// the error is about the video.
VideoEditRequest VideoEditRequest::init(const JSONValue::Object& arguments) {
    assistant::rejectUnexpectedProperties({"instruction", "video"}, arguments);
    VideoEditRequest request;
    // A missing or null video leaves request.video unset, which stands for the newest one.
    if (const JSONValue* video = present(arguments, "video")) {
        // stringValue() gives null for a value that is not a string, so a number such as 3 gets
        // its own message and not the one about file names.
        const std::string* text = video->stringValue();
        if (text == nullptr) throw AssistantError::invalidArguments("'video' must be a string");
        // Just the text of the name is handed over, so a UUID here does not prove that the
        // conversation has such a video.
        request.video = tools::uuidFromMediaFileName(*text);
        if (!request.video) {
            throw AssistantError::invalidArguments(
                "'video' must be the file name of a video in this conversation, as an earlier result gave "
                "it");
        }
    }
    request.instruction = assistant::readRequiredTextArgument("instruction", textLimit, false, arguments);
    return request;
}

// Turns a tool call into the request for its tool, and throws unknownTool for a name outside this
// family or invalidArguments for arguments that are not an object.
VideoArguments VideoArguments::init(const assistant::ToolCall& call) {
    // The name comes first, so an unknown tool with malformed arguments is reported as unknown.
    // The check also lets the last return below stand for video.animate without a test. A new tool
    // needs its name here and its own return above that one, or it would be read as video.animate.
    if (call.name != "video.animate" && call.name != "video.generate" && call.name != "video.edit") {
        throw AssistantError::unknownTool(call.name);
    }
    // The pointer leads into call, so the readers work on the call's own object without a copy.
    const JSONValue::Object* arguments = call.arguments.objectValue();
    if (arguments == nullptr) throw AssistantError::invalidArguments("arguments must be a JSON object");
    if (call.name == "video.generate") return VideoArguments{VideoGenerationRequest::init(*arguments)};
    if (call.name == "video.edit") return VideoArguments{VideoEditRequest::init(*arguments)};
    return VideoArguments{initAnimate(*arguments)};
}

// The list is built at the first call and kept in a static, so the returned reference stays valid
// while the program runs.
const std::vector<assistant::ToolDefinition>& videoToolDefinitions() {
    static const std::vector<assistant::ToolDefinition> tools = buildVideoTools();
    return tools;
}

// provideToolFamilies leaves this family out, so start-up code has to call this as well, before
// the catalog is first read.
void provideVideoToolFamily() {
    assistant::provideToolFamily(assistant::ToolFamily::video, &videoToolDefinitions);
}

}  // namespace moravel::tools
