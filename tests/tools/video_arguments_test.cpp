/*
 * Checks how a call to one of the three video tools becomes a typed request, and how those tools
 * are defined. Two tables run JSON argument texts through VideoArguments::init and compare either
 * the request that comes out or the message of the error thrown. The tool name picks the kind of
 * request, and each kind has its own permitted properties and defaults. The last two cases compare
 * the definitions themselves, where key order is evened out by printing the expected text through
 * the same JSON code.
 */
#include "tools/video_arguments.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/assistant_error.h"

namespace moravel::tools {
namespace {

using assistant::AssistantError;
using assistant::JSONValue;
using assistant::ToolCall;

// The text has to be valid JSON, since it is parsed here, before VideoArguments sees it. A wrong
// shape such as [] still parses and so reaches the code under test. The identifier is a default
// one because no check depends on it.
ToolCall call(std::string name, std::string_view arguments) {
    return ToolCall{link::UUID(), std::move(name), JSONValue::parse(arguments)};
}

// Both tables and the unknown-name case go through here, so accepted and refused calls are built
// in the same way.
VideoArguments read(const std::string& name, std::string_view arguments) {
    return VideoArguments::init(call(name, arguments));
}

// Turns a refusal into its message so that a table can compare plain text. The error code is
// checked here as well, so the right words under a wrong code still fail. Only AssistantError is
// caught; an exception of another type goes on to the test framework.
std::string failure(const std::string& name, std::string_view arguments) {
    try {
        (void)read(name, arguments);
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.code(), AssistantError::Code::invalidArguments) << error.text();
        return error.text();
    }
    return "";
}

// Defaults differ by tool: video.animate takes the latest picture, orbit and 3 seconds, while
// video.generate takes 2 seconds, landscape and no extension. An odd length is kept as given, so 7
// stays 7; the rounding up that the tool's description mentions is not part of reading.
TEST(VideoArguments, ReadsEachToolWithItsDefaults) {
    struct Case {
        const char* name;
        const char* tool;
        const char* arguments;
        // Compared as a whole, so a field that the row's arguments leave out must come back with
        // its default.
        VideoArguments expected;
    };
    // Dereferenced at once, so the literal has to be a well-formed UUID. The last row uses the
    // same digits as a file name.
    const auto id = *link::UUID::parse("1F0C2A9E-3B7D-4C1E-9A55-0D2B6C8E4F10");
    // An explicit null counts as an omitted property, so a null aspect does not clash with extend.
    // Choices match in either letter case ("PUSH" reads as push), and 4.0 passes as the whole
    // number 4. An omitted prompt, picture or video stays nullopt instead of being filled in, so
    // later code can tell that it was not given. A video name loses its surrounding spaces and
    // .mp4 ending and becomes an identifier.
    const Case cases[] = {
        {"animate defaults",
         "video.animate",
         "{}",
         {LivingPhotoRequest{LivingPhotoSource::latest, LivingPhotoMotion::orbit, 3}}},
        {"animate capitals",
         "video.animate",
         R"({"picture":"Drawing","motion":"PUSH","seconds":4.0})",
         {LivingPhotoRequest{LivingPhotoSource::drawing, LivingPhotoMotion::push, 4}}},
        {"animate nulls",
         "video.animate",
         R"({"picture":null,"motion":null,"seconds":null})",
         {LivingPhotoRequest{LivingPhotoSource::latest, LivingPhotoMotion::orbit, 3}}},
        {"generate defaults",
         "video.generate",
         "{}",
         {VideoGenerationRequest{std::nullopt, std::nullopt, 2, ImageAspect::landscape, false}}},
        {"generate odd seconds",
         "video.generate",
         R"({"prompt":"a fox","seconds":7,"aspect":"portrait"})",
         {VideoGenerationRequest{"a fox", std::nullopt, 7, ImageAspect::portrait, false}}},
        {"generate from picture",
         "video.generate",
         R"({"picture":"photo","seconds":600})",
         {VideoGenerationRequest{std::nullopt, LivingPhotoSource::photo, 600, ImageAspect::landscape,
                                 false}}},
        {"extend with null aspect",
         "video.generate",
         R"({"extend":true,"aspect":null})",
         {VideoGenerationRequest{std::nullopt, std::nullopt, 2, ImageAspect::landscape, true}}},
        {"no extend with aspect",
         "video.generate",
         R"({"extend":false,"aspect":"square"})",
         {VideoGenerationRequest{std::nullopt, std::nullopt, 2, ImageAspect::square, false}}},
        {"edit newest",
         "video.edit",
         R"({"instruction":"make it night"})",
         {VideoEditRequest{"make it night", std::nullopt}}},
        {"edit named",
         "video.edit",
         R"({"instruction":"make it night","video":" 1F0C2A9E-3B7D-4C1E-9A55-0D2B6C8E4F10.mp4 "})",
         {VideoEditRequest{"make it night", id}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(read(item.tool, item.arguments), item.expected);
    }
}

// Each row breaks a single rule, so the message it expects does not depend on which check runs
// first.
TEST(VideoArguments, RefusesBadArgumentsWithTheirMessages) {
    struct Case {
        const char* tool;
        const char* arguments;
        // Compared in full, so rewording a message in the code means changing it here too.
        const char* message;
    };
    // A length has two messages: the string "3" is told that an integer is needed, while 2.5 and 5
    // are told the range. The range belongs to the tool, 2 to 4 for video.animate and 2 to 600 for
    // video.generate, so 1 and 601 lie just outside the second. Permitted properties differ too:
    // the first tool refuses aspect and the second refuses motion. A null video counts as absent,
    // which leaves the missing instruction as the complaint in that row.
    const Case cases[] = {
        {"video.animate", "[]", "arguments must be a JSON object"},
        {"video.animate", R"({"seconds":5})", "'seconds' must be an integer from 2 to 4"},
        {"video.animate", R"({"seconds":2.5})", "'seconds' must be an integer from 2 to 4"},
        {"video.animate", R"({"seconds":"3"})", "'seconds' must be an integer"},
        {"video.animate", R"({"motion":"spin"})", "'motion' must be one of orbit, sway, push"},
        {"video.animate", R"({"picture":3})", "'picture' must be a string"},
        {"video.animate", R"({"aspect":"square"})", "unexpected property 'aspect'"},
        {"video.generate", R"({"seconds":601})", "'seconds' must be an integer from 2 to 600"},
        {"video.generate", R"({"seconds":1})", "'seconds' must be an integer from 2 to 600"},
        {"video.generate", R"({"extend":true,"picture":"latest"})",
         "'extend' continues the latest video; do not give a 'picture'"},
        {"video.generate", R"({"extend":true,"aspect":"square"})",
         "'extend' keeps the video's shape; do not give an 'aspect'"},
        {"video.generate", R"({"extend":1})", "'extend' must be a boolean"},
        {"video.generate", R"({"aspect":"wide"})", "'aspect' must be one of square, portrait, landscape"},
        {"video.generate", R"({"prompt":""})", "'prompt' must not be empty"},
        {"video.generate", R"({"prompt":"p","motion":"orbit"})", "unexpected property 'motion'"},
        {"video.edit", R"({"instruction":"i","video":"clip.mp4"})",
         "'video' must be the file name of a video in this conversation, as an earlier result gave it"},
        {"video.edit", R"({"instruction":"i","video":5})", "'video' must be a string"},
        {"video.edit", R"({"video":null})", "'instruction' is required"},
        {"video.edit", R"({"instruction":"i","seconds":2})", "unexpected property 'seconds'"},
    };
    for (const auto& item : cases) {
        // The first operand has to be a std::string, because two C strings cannot be joined with
        // +.
        SCOPED_TRACE(std::string(item.tool) + " " + item.arguments);
        EXPECT_EQ(failure(item.tool, item.arguments), item.message);
    }
}

// Tool names are matched with their letter case, unlike choice values: video.Animate is unknown
// although "PUSH" is a valid motion. The arguments are {}, which video.animate accepts, so it is
// the name that gets refused.
TEST(VideoArguments, OnlyTheThreeVideoToolsAreKnown) {
    for (const char* name : {"video.Animate", "image.generate", "video.extend"}) {
        SCOPED_TRACE(name);
        try {
            (void)read(name, "{}");
            // Reached only when nothing was thrown; without it an accepted name would pass the
            // case.
            ADD_FAILURE() << "read";
        } catch (const AssistantError& error) {
            // Comparing with an error built for the same name keeps the wording of the message out
            // of this test.
            EXPECT_EQ(error, AssistantError::unknownTool(name));
        }
    }
}

// Looks at one schema in full and at single members of the other two. These are the printed forms,
// whereas the case after this one works from text in a freer key order.
TEST(VideoToolDefinitions, AreTheThreeVideoTools) {
    const auto& tools = videoToolDefinitions();
    // Fatal because the checks below use the indices 0 to 2 directly.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "video.animate");
    EXPECT_EQ(tools[1].name, "video.generate");
    EXPECT_EQ(tools[2].name, "video.edit");
    for (const auto& tool : tools) EXPECT_EQ(tool.risk, assistant::ToolRisk::readOnly);
    // Object keys are printed in alphabetical order (motion, picture, seconds), while an enum
    // keeps its declared order, with the default choice first in both lists here. Nothing is
    // required, which agrees with {} being accepted for this tool.
    EXPECT_EQ(
        tools[0].parameters.jsonText(),
        R"({"additionalProperties":false,"properties":{"motion":{"description":"Camera move: orbit (default, a gentle circle), sway (side to side) or push (in and back out).","enum":["orbit","sway","push"],"type":"string"},"picture":{"description":"Which picture: latest (default, the newest picture of either kind), drawing (the newest picture you drew) or photo (the newest photo the user attached).","enum":["latest","drawing","photo"],"type":"string"},"seconds":{"description":"Length of the loop in seconds. Defaults to 3.","maximum":4,"minimum":2,"type":"integer"}},"required":[],"type":"object"})");
    const JSONValue* seconds = tools[1].parameters.member("properties")->member("seconds");
    // stringValue gives the text itself, without the quotes and escapes that jsonText would add,
    // so the expected literal can be plain prose.
    EXPECT_EQ(
        *seconds->member("description")->stringValue(),
        "Length in seconds, in steps of 2 (an odd number is rounded up): a minute is 60, 10 minutes (600) is "
        "the most. With extend, the seconds to add. Defaults to 2.");
    EXPECT_EQ(
        tools[1].parameters.member("properties")->member("extend")->jsonText(),
        R"({"description":"true to make the latest video in this conversation longer instead of making a new one; it continues where that video ends. Do not give picture or aspect with it.","type":"boolean"})");
    // Only the instruction must be given; a call without video reads as a request with no
    // identifier.
    EXPECT_EQ(tools[2].parameters.member("required")->jsonText(), R"(["instruction"])");
}

// Descriptions and whole parameter schemas, compared as canonical JSON text.
TEST(VideoToolDefinitions, CarryTheirExactTexts) {
    // These helpers write type first instead of sorting the keys, which works because the finished
    // text is parsed and printed again before it is compared. A description goes through JSONValue
    // so that it comes back quoted and with special characters escaped.
    const auto text = [](const std::string& description, int maxLength) {
        return R"({"type":"string","description":)" + JSONValue(description).jsonText() +
               R"(,"minLength":1,"maxLength":)" + std::to_string(maxLength) + "}";
    };
    // The values arrive already quoted and separated by commas, without the brackets, and are
    // pasted in as they stand.
    const auto choice = [](const std::string& description, const std::string& values) {
        return R"({"type":"string","description":)" + JSONValue(description).jsonText() + R"(,"enum":[)" +
               values + "]}";
    };
    // Both limits are allowed values: 2 and 4 give "minimum":2,"maximum":4, the same bounds that
    // reading the arguments of video.animate enforces.
    const auto integer = [](const std::string& description, int minimum, int maximum) {
        return R"({"type":"integer","description":)" + JSONValue(description).jsonText() + R"(,"minimum":)" +
               std::to_string(minimum) + R"(,"maximum":)" + std::to_string(maximum) + "}";
    };
    // required is the inside of the array. The first two tools pass nothing there, as their
    // properties are all optional.
    const auto object = [](const std::string& properties, const std::string& required) {
        return R"({"type":"object","properties":{)" + properties + R"(},"required":[)" + required +
               R"(],"additionalProperties":false})";
    };
    // Shared by video.animate and video.generate, which offer the same pictures but describe the
    // choice differently.
    const std::string pictures = R"("latest","drawing","photo")";
    struct Case {
        std::string description;
        std::string parameters;
    };
    // Rows follow the order of videoToolDefinitions and are matched by index. The boolean extend
    // is spelled out in its row, since the helpers cover only texts, choices and integers. A
    // prompt or instruction may have 500 characters and a video name 64, which leaves room for a
    // UUID of 36 characters plus .mp4, 40 in all.
    const Case cases[] = {
        {"Bring a picture from this conversation to life on this iPhone: a short, looping video with a "
         "gentle 3D camera move, made from a picture you drew or a photo the user attached. Nothing is "
         "sent off the device. The video is shown to the user in the chat; do not describe it at length "
         "afterwards. Not for drawing a new picture.",
         object(R"("picture":)" +
                    choice("Which picture: latest (default, the newest picture of either kind), drawing (the "
                           "newest picture you drew) or photo (the newest photo the user attached).",
                           pictures) +
                    R"(,"motion":)" +
                    choice("Camera move: orbit (default, a gentle circle), sway (side to side) or push (in "
                           "and back out).",
                           R"("orbit","sway","push")") +
                    R"(,"seconds":)" + integer("Length of the loop in seconds. Defaults to 3.", 2, 4),
                "")},
        {"Make a new video with real motion on this iPhone, 2 seconds to 10 minutes long (10 minutes is "
         "the most; anything over a minute is allowed, and the user is shown a warning about the time it "
         "takes): from a description (you first draw the opening frame, then it is animated) or by "
         "animating a picture from this conversation. Or make the latest video in this conversation "
         "longer (the user says make it longer, continue the video, add 2 more seconds): set extend to "
         "true. Every argument is optional; called with none, the video is made from the user's own "
         "words, or the latest video gets 2 seconds longer when they asked for that, so call it instead "
         "of asking. Takes about 40 seconds for every 2 seconds of video (a minute of video takes about "
         "20 minutes) and pauses while Moravel is not on screen; the user can stop it and keep what is "
         "made so far; nothing is sent off the device. The video is shown to the user in the chat; do not "
         "describe it at length afterwards. For a quick looping camera move over an existing picture, use "
         "video.animate instead.",
         object(R"("prompt":)" +
                    text("What the video shows and how it moves, in English, single line: subject, scene, "
                         "style and the motion (for example: a red fox running through deep snow in a pine "
                         "forest). Required unless picture is given or extend is true; with a picture, "
                         "describe the motion; with extend, optionally say what happens next.",
                         500) +
                    R"(,"picture":)" +
                    choice("Animate a picture from this conversation instead of drawing a new one: latest "
                           "(the newest picture of either kind), drawing (the newest picture you drew) or "
                           "photo (the newest photo the user attached). Omit to start from the description.",
                           pictures) +
                    R"(,"seconds":)" +
                    integer("Length in seconds, in steps of 2 (an odd number is rounded up): a minute is 60, "
                            "10 minutes (600) is the most. With extend, the seconds to add. Defaults to 2.",
                            2, 600) +
                    R"(,"aspect":)" +
                    choice("Video shape. Defaults to landscape. Not used with extend.",
                           R"("square","portrait","landscape")") +
                    R"(,"extend":{"type":"boolean","description":)" +
                    JSONValue("true to make the latest video in this conversation longer instead of making a "
                              "new one; it continues where that video ends. Do not give picture or aspect "
                              "with it.")
                        .jsonText() +
                    "}",
                "")},
        {"Change a video that is already in this conversation (one you made or brought to life), on this "
         "iPhone, when the user asks to change it: make it night, make the fox blue, turn it into anime, "
         "add snow, make it black and white. You change the frame the video starts from as asked, then "
         "make the video again from it with the same motion, length and size. Nothing is sent off the "
         "device. instruction is the change as one English command, e.g. 'make it night'. The new video "
         "is shown to the user in the chat after the original, which is kept; do not describe it at "
         "length afterwards. Not for a new video from a description, or for making a video longer "
         "(video.generate).",
         object(R"("instruction":)" + text("The change to make, as one English command.", 500) +
                    R"(,"video":)" +
                    text("Optional: one exact video, as the file name an earlier result gave (to change an "
                         "earlier video instead, e.g. the original); omit for the newest video.",
                         64),
                R"("instruction")")},
    };
    const auto& tools = videoToolDefinitions();
    // Has to hold before the loop, which uses the size of tools to index cases.
    ASSERT_EQ(tools.size(), std::size(cases));
    for (std::size_t index = 0; index < tools.size(); ++index) {
        SCOPED_TRACE(tools[index].name);
        EXPECT_EQ(tools[index].description, cases[index].description);
        // Parsing and printing the expected text puts its keys in the same order as the
        // definition's own. What can still differ is the content, or the order inside an enum or
        // required array, and both count as a change.
        EXPECT_EQ(tools[index].parameters.jsonText(), JSONValue::parse(cases[index].parameters).jsonText());
    }
}

}  // namespace
}  // namespace moravel::tools
