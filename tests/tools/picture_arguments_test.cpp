/*
 * Tests how JSON tool calls become typed picture requests, and pins the enumerations, the
 * nearest-shape rule and the tool definitions around them. Small helpers parse the arguments, run
 * the decoder and hand back either the request or the error text, so a table row needs just its
 * input and the expected result. The schema tests repeat limits that the decoder tests enforce,
 * such as 500 characters for a prompt and 4294967295 for a seed. A change to such a limit
 * therefore has to be made in the decoder, the schema and both groups of tests.
 */
#include "tools/picture_arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "assistant/assistant_error.h"

namespace moravel::tools {
namespace {

using assistant::AssistantError;
using assistant::JSONValue;
using assistant::ToolCall;

// The text is parsed here, before any decoding starts. Arguments must be valid JSON, because a
// parse error leaves this helper outside the try block of failure() and ends the test.
ToolCall call(std::string name, std::string_view arguments) {
    return ToolCall{link::UUID(), std::move(name), JSONValue::parse(arguments)};
}

// The invalidArguments message of a failing decode, or "" when it decodes.
std::string failure(const ToolCall& toolCall) {
    try {
        (void)ImageArguments::decode(toolCall);
    } catch (const AssistantError& error) {
        // A wrong code is recorded without stopping, so the caller still compares the text and
        // both mismatches show in one run.
        EXPECT_EQ(error.code(), AssistantError::Code::invalidArguments) << error.text();
        return error.text();
    }
    // No table expects an empty message, so a case that decodes by mistake fails in the caller's
    // comparison.
    return "";
}

// std::get throws std::bad_variant_access if the decoder built the other kind of request, so the
// tool name is checked along with the fields.
ImageGenerationRequest generate(std::string_view arguments) {
    return std::get<ImageGenerationRequest>(ImageArguments::decode(call("image.generate", arguments)).value);
}

ImageEditRequest edit(std::string_view arguments) {
    return std::get<ImageEditRequest>(ImageArguments::decode(call("image.edit", arguments)).value);
}

TEST(ImageArguments, GenerateTakesDefaultsAndReadsEachArgument) {
    // Only the aspect gets a default value. Size and seed stay empty, which keeps "not given"
    // distinct from every real number.
    const auto plain = generate(R"({"prompt":"a red fox"})");
    EXPECT_EQ(plain, (ImageGenerationRequest{"a red fox", ImageAspect::square, std::nullopt, std::nullopt}));

    // Arguments match without regard to letter case, while ImageAspect::fromRawValue refuses
    // "Landscape".
    EXPECT_EQ(generate(R"({"prompt":"p","aspect":"Portrait"})").aspect, ImageAspect::portrait);
    // An explicit null counts as absent for the optional arguments tried here. The required
    // instruction of an edit refuses null with a message of its own.
    EXPECT_EQ(generate(R"({"prompt":"p","aspect":null})").aspect, ImageAspect::square);
    // The largest unsigned 32-bit value must survive unchanged; one more is refused in the table
    // of bad arguments.
    EXPECT_EQ(generate(R"({"prompt":"p","seed":4294967295})").seed, 4294967295u);
    EXPECT_EQ(generate(R"({"prompt":"p","seed":null})").seed, std::nullopt);

    struct Size {
        int side;
        PictureSize expected;
    };
    // A requested side is folded into one of the sides 512, 768 and 1024. The cuts lie midway
    // between them and a tie goes to the smaller: (512 + 768) / 2 = 640 is still small and 641 is
    // medium, (768 + 1024) / 2 = 896 is still medium and 897 is large.
    for (const Size size :
         {Size{256, PictureSize::small}, Size{640, PictureSize::small}, Size{641, PictureSize::medium},
          Size{896, PictureSize::medium}, Size{897, PictureSize::large}, Size{4096, PictureSize::large}}) {
        SCOPED_TRACE(size.side);
        EXPECT_EQ(generate(R"({"prompt":"p","size":)" + std::to_string(size.side) + "}").size, size.expected);
    }
    // 500 emoji of four bytes each fit the 500-character limit.
    std::string emoji;
    for (int index = 0; index < 500; ++index) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(generate(R"({"prompt":")" + emoji + R"("})").prompt, emoji);
}

// The range rows stand one step outside values that the test above accepts: 255 and 4097 around
// 256 to 4096, 4294967296 after the largest seed, and 501 characters after 500.
TEST(ImageArguments, RefusesBadArgumentsWithTheirMessages) {
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    // Longer than the 40 characters of a key that the message repeats, so a huge key cannot blow
    // up the error text.
    const std::string longKey(60, 'k');
    // A fraction such as 7.5 gets the range message, but the text "512" gets the type message,
    // since strings are not converted to numbers. Of two unknown keys the alphabetically first is
    // named, apple before zebra, whatever their order in the input. The line separator row is
    // split into two literals because a hex escape takes every hex digit that follows, so the
    // letter b would otherwise become part of it.
    const Case cases[] = {
        {"array", R"([])", "arguments must be a JSON object"},
        {"unknown aspect", R"({"prompt":"p","aspect":"wide"})",
         "'aspect' must be one of square, portrait, landscape"},
        {"number aspect", R"({"prompt":"p","aspect":2})", "'aspect' must be a string"},
        {"size too small", R"({"prompt":"p","size":255})", "'size' must be an integer from 256 to 4096"},
        {"size too large", R"({"prompt":"p","size":4097})", "'size' must be an integer from 256 to 4096"},
        {"size fraction", R"({"prompt":"p","size":7.5})", "'size' must be an integer from 256 to 4096"},
        {"size text", R"({"prompt":"p","size":"512"})", "'size' must be an integer"},
        {"negative seed", R"({"prompt":"p","seed":-1})", "'seed' must be an integer from 0 to 4294967295"},
        {"seed too large", R"({"prompt":"p","seed":4294967296})",
         "'seed' must be an integer from 0 to 4294967295"},
        {"first unknown key", R"({"zebra":1,"prompt":"p","apple":2})", "unexpected property 'apple'"},
        {"long unknown key", R"({"prompt":"p",")" + longKey + R"(":1})",
         "unexpected property '" + longKey.substr(0, 40) + "'"},
        // The prompt is read last.
        {"missing prompt after size", R"({"size":1})", "'size' must be an integer from 256 to 4096"},
        {"missing prompt", R"({"aspect":"square"})", "'prompt' is required"},
        {"leading space", R"({"prompt":" p"})", "'prompt' must not start or end with whitespace"},
        {"line feed", R"({"prompt":"a\nb"})", "'prompt' contains control characters"},
        {"line separator",
         "{\"prompt\":\"a\xE2\x80\xA8"
         "b\"}",
         "'prompt' must be a single line"},
        {"too long", R"({"prompt":")" + std::string(501, 'x') + R"("})", "'prompt' exceeds 500 characters"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(failure(call("image.generate", item.arguments)), item.message);
    }
}

TEST(ImageArguments, OnlyItsTwoToolNamesAreKnown) {
    // Tool names are compared exactly, unlike the enumeration arguments, so a capital letter is
    // enough to make a name unknown.
    for (const char* name : {"image.Generate", "image.sticker", "video.edit", ""}) {
        SCOPED_TRACE(name);
        try {
            (void)ImageArguments::decode(call(name, R"({"prompt":"p"})"));
            // Without this a call that decodes would pass silently, since the only assertion sits
            // in the catch block. It records the failure without throwing, so the catch block is
            // not entered.
            ADD_FAILURE() << "decoded";
        } catch (const AssistantError& error) {
            EXPECT_EQ(error, AssistantError::unknownTool(name));
        }
    }
}

TEST(ImageArguments, EditReadsPictureAndReferences) {
    // With the instruction alone, the source falls back to the latest picture and the other fields
    // stay empty.
    EXPECT_EQ(edit(R"({"instruction":"make it blue"})"),
              (ImageEditRequest{"make it blue", LivingPhotoSource::latest, std::nullopt, std::nullopt,
                                std::nullopt}));
    EXPECT_EQ(edit(R"({"instruction":"i","picture":"PHOTO"})").source, LivingPhotoSource::photo);

    // A found reference fills the number and leaves the identifier empty; the file name further
    // down does the reverse. Code that uses the request can tell from this which kind of reference
    // it got.
    const auto found = edit(R"({"instruction":"i","image":"found3"})");
    EXPECT_EQ(found.found, 3);
    EXPECT_EQ(found.image, std::nullopt);
    struct Found {
        const char* image;
        std::int64_t number;
    };
    // The accepted spellings vary in letter case, in the single space, hyphen, number sign or
    // underscore before the number, and in spaces around the whole. Each must still come out as
    // the plain number, for example " Found_9 " as 9.
    for (const Found spelling : {Found{"found1", 1}, Found{"FOUND 2", 2}, Found{"found-12", 12},
                                 Found{"found#3", 3}, Found{" Found_9 ", 9}}) {
        SCOPED_TRACE(spelling.image);
        EXPECT_EQ(edit(R"({"instruction":"i","image":")" + std::string(spelling.image) + R"("})").found,
                  spelling.number);
    }

    // The extension is dropped, here in capitals, and the rest is read as a UUID.
    const auto named = edit(R"({"instruction":"i","image":"1F0C2A9E-3B7D-4C1E-9A55-0D2B6C8E4F10.PNG"})");
    EXPECT_EQ(named.image, link::UUID::parse("1F0C2A9E-3B7D-4C1E-9A55-0D2B6C8E4F10"));
    EXPECT_EQ(named.found, std::nullopt);

    struct Case {
        std::string arguments;
        std::string message;
    };
    // The three escaped bytes are the UTF-8 form of the ellipsis character. The same text answers
    // every string that is neither a found reference nor a file name; a value that is not a string
    // gets the type message instead.
    const std::string notAReference =
        "'image' must be found1, found2\xE2\x80\xA6 for a photo of the latest photo search, or the file name "
        "of a "
        "picture in this conversation";
    // found0 lies below the first photo and found123 has a digit too many, as numbers run from 1
    // to 99. The prompt key is refused here because it belongs to the other tool: each tool has
    // its own set of allowed keys. A missing instruction and a null one are told apart by their
    // messages.
    const Case cases[] = {
        {R"({"instruction":"i","image":"found0"})", notAReference},
        {R"({"instruction":"i","image":"found123"})", notAReference},
        {R"({"instruction":"i","image":7})", "'image' must be a string"},
        {R"({"instruction":"i","picture":"video"})", "'picture' must be one of latest, drawing, photo"},
        {R"({"instruction":"i","prompt":"p"})", "unexpected property 'prompt'"},
        {R"({"picture":"latest"})", "'instruction' is required"},
        {R"({"instruction":null})", "'instruction' must not be null"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.arguments);
        EXPECT_EQ(failure(call("image.edit", item.arguments)), item.message);
    }
}

TEST(ImageArguments, EnumerationReadersNameTheirKey) {
    const JSONValue sway("SWAY");
    EXPECT_EQ(ImageArguments::parseMotion(&sway, "motion", LivingPhotoMotion::orbit),
              LivingPhotoMotion::sway);
    // A null pointer stands for an argument that was not given and yields the fallback. Using push
    // here and orbit above shows that the fallback comes from the caller.
    EXPECT_EQ(ImageArguments::parseMotion(nullptr, "motion", LivingPhotoMotion::push),
              LivingPhotoMotion::push);
    // The key passed in is "move" rather than "motion", which proves that the message takes its
    // name from the parameter and is not fixed text.
    const JSONValue spin("spin");
    try {
        (void)ImageArguments::parseMotion(&spin, "move", LivingPhotoMotion::orbit);
        ADD_FAILURE() << "parsed";
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.text(), "'move' must be one of orbit, sway, push");
    }
}

TEST(ImageAspect, NearestPicksTheClosestProportion) {
    struct Case {
        std::int64_t width;
        std::int64_t height;
        ImageAspect expected;
    };
    // A side of zero or less has no usable proportion and gives square. There is no cutoff for
    // extreme shapes, so 1000 by 1 is still landscape.
    const Case cases[] = {{1024, 1024, ImageAspect::square},  {416, 624, ImageAspect::portrait},
                          {624, 416, ImageAspect::landscape}, {0, 500, ImageAspect::square},
                          {500, -1, ImageAspect::square},     {1000, 1, ImageAspect::landscape}};
    for (const auto& item : cases) {
        SCOPED_TRACE(std::to_string(item.width) + "x" + std::to_string(item.height));
        EXPECT_EQ(ImageAspect::nearest(item.width, item.height), item.expected);
    }
    // Midway between 1:1 and 416:624 on the log scale is width:height = 1:sqrt(1.5); 9:11 lies on
    // the square side and 4:5 on the portrait side of it.
    EXPECT_EQ(ImageAspect::nearest(9, 11), ImageAspect::square);
    // In numbers the boundary is 1 / sqrt(1.5), about 0.816. 9:11 is about 0.818 and stays square,
    // while 4:5 is 0.8 and turns portrait. A plain average of 1 and 0.667 would put the boundary
    // at 0.833 and make 9:11 portrait, so this pair also guards the log scale.
    EXPECT_EQ(ImageAspect::nearest(4, 5), ImageAspect::portrait);
}

TEST(PictureEnumerations, ReadExactRawValues) {
    EXPECT_EQ(ImageAspect::fromRawValue("landscape"), ImageAspect::landscape);
    EXPECT_EQ(ImageAspect::fromRawValue("Landscape"), std::nullopt);
    EXPECT_EQ(PictureSize::fromRawValue(768), PictureSize::medium);
    // Raw values are not rounded: 640 is no stored side, although the argument decoder folds it to
    // small.
    EXPECT_EQ(PictureSize::fromRawValue(640), std::nullopt);
    EXPECT_EQ(PictureSize(PictureSize::large).rawValue(), 1024);

    // The JSON form is the side itself as a bare number, not the position of the case in the
    // enumeration.
    EXPECT_EQ(nlohmann::json(PictureSize(PictureSize::small)).dump(), "512");
    EXPECT_EQ(nlohmann::json::parse("1024").get<PictureSize>(), PictureSize::large);
    // These are a number that is no case, a fraction that must not be cut down to 768, and a valid
    // side written as a string.
    for (const char* refused : {"640", "768.5", "\"768\""}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW((void)nlohmann::json::parse(refused).get<PictureSize>(), assistant::JSONValueError);
    }
}

TEST(ImageToolDefinitions, AreTheTwoPictureTools) {
    const auto& tools = imageToolDefinitions();
    // ASSERT leaves the test at once, which keeps the indexing below inside the vector when the
    // count is wrong.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "image.generate");
    EXPECT_EQ(tools[1].name, "image.edit");
    for (const auto& tool : tools) EXPECT_EQ(tool.risk, assistant::ToolRisk::readOnly);
    const auto seed =
        R"({"description":"Optional seed to repeat an earlier picture exactly.","maximum":4294967295,"minimum":0,"type":"integer"})";
    // jsonText writes object keys in alphabetical order at each level, while arrays such as enum
    // and required keep the order they were given. The expected text must follow the same rule, or
    // it fails even though the schema means the same.
    EXPECT_EQ(
        tools[0].parameters.jsonText(),
        std::string(
            R"({"additionalProperties":false,"properties":{"aspect":{"description":"Picture shape. Defaults to square.","enum":["square","portrait","landscape"],"type":"string"},"prompt":{"description":"What to draw: subject, setting and style, single line.","maxLength":500,"minLength":1,"type":"string"},"seed":)") +
            seed + R"(},"required":["prompt"],"type":"object"})");
    EXPECT_EQ(tools[1].parameters.member("properties")->member("image")->jsonText(),
              "{\"description\":\"Optional: one exact picture: found1, found2\xE2\x80\xA6 for the photos of "
              "the latest "
              "photo search, or a file name an earlier result "
              "gave.\",\"maxLength\":64,\"minLength\":1,\"type\":\"string\"}");
    // The same address on a second call shows that the list is shared and not rebuilt, so a caller
    // may keep a reference to it between calls.
    EXPECT_EQ(&imageToolDefinitions(), &tools);
}

TEST(ImageToolDefinitions, CarryTheirExactTexts) {
    const auto& tools = imageToolDefinitions();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(
        tools[0].description,
        "Create a new picture on this iPhone from a text description (drawings, paintings, "
        "illustrations, photo-like images). Nothing is sent off the device. prompt describes the picture "
        "in English: subject, setting, style, colors. The picture is shown to the user in the chat; do "
        "not describe it at length afterwards. Not for finding, editing or reading existing photos.");
    EXPECT_EQ(
        tools[1].description,
        "Change a picture or photo that is already in this conversation (one you drew, one the user "
        "attached, or one a photo search showed), on this iPhone: add or remove things, change the "
        "style, background, colors or mood. Nothing is sent off the device. instruction is the change as "
        "one English command, e.g. 'put a party hat on the dog', 'make it an anime drawing'. The new "
        "picture is shown to the user in the chat; do not describe it at length afterwards. Not for "
        "drawing something new from a description alone.");
    // Written in reading order instead of key order. The ellipsis stays a JSON escape inside the
    // raw string and is turned into the character by the parser.
    const std::string edit =
        R"({"type":"object","required":["instruction"],"additionalProperties":false,"properties":{)"
        R"("instruction":{"type":"string","description":"The change to make, as one English command.",)"
        R"("minLength":1,"maxLength":500},)"
        R"("picture":{"type":"string","description":"Which picture: latest (default, the newest one shown), )"
        R"(drawing (the newest picture you drew or changed) or photo (the newest photo, attached or found by a )"
        R"(photo search).","enum":["latest","drawing","photo"]},)"
        R"("image":{"type":"string","description":"Optional: one exact picture: found1, found2\u2026 for the )"
        R"(photos of the latest photo search, or a file name an earlier result gave.","minLength":1,)"
        R"("maxLength":64},)"
        R"("seed":{"type":"integer","description":"Optional seed to repeat an earlier change exactly.",)"
        R"("minimum":0,"maximum":4294967295}}})";
    // Parsing and writing the expected schema again sorts its keys, so only content is compared.
    // The order inside enum and required still counts.
    EXPECT_EQ(tools[1].parameters.jsonText(), JSONValue::parse(edit).jsonText());
}

}  // namespace
}  // namespace moravel::tools
