/*
 * Checks how a named tool call with JSON arguments turns into a typed media ask. Each case goes
 * through one helper, which parses the JSON text and passes the call to mediaAsk; std::get then
 * picks the expected kind of ask and throws, failing the test, if another kind came back. The size
 * rule for edits is checked directly from the picture's width and height.
 */
#include "longvideo/media_asks.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/assistant_error.h"

namespace moravel::longvideo {
namespace {

using assistant::JSONValue;
using media::PictureDimensions;

media::MediaAsk ask(std::string name, std::string_view arguments) {
    return mediaAsk(assistant::ToolCall{link::UUID(), std::move(name), JSONValue::parse(arguments)});
}

TEST(MediaAsks, DrawingSizes) {
    // The usual size follows the aspect alone, while the SANA size follows the requested size as
    // well: portrait at 512 keeps 416 × 624 but takes the other from 832 × 1248 to 416 × 640.
    struct Case {
        std::string_view arguments;
        PictureDimensions usual;
        PictureDimensions sana;
    } cases[] = {
        {R"({"prompt":"a fox","aspect":"portrait"})", {416, 624}, {832, 1248}},
        {R"({"prompt":"a fox","aspect":"portrait","size":512})", {416, 624}, {416, 640}},
        {R"({"prompt":"a fox","aspect":"landscape","size":768})", {624, 416}, {960, 640}},
        {R"({"prompt":"a fox","size":1024})", {512, 512}, {1024, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto drawing = std::get<media::PictureDrawingAsk>(ask("image.generate", c.arguments));
        EXPECT_EQ(drawing.prompt, "a fox");
        EXPECT_EQ(drawing.usualSize, c.usual);
        EXPECT_EQ(drawing.sanaSize, c.sana);
    }
    EXPECT_EQ(std::get<media::PictureDrawingAsk>(ask("image.generate", R"({"prompt":"a","seed":0})")).seed, 0u);
}

TEST(MediaAsks, EditsAndVideos) {
    const auto edit = std::get<media::PictureEditAsk>(ask("image.edit", R"({"instruction":"make it blue","seed":9})"));
    EXPECT_EQ(edit.instruction, "make it blue");
    EXPECT_EQ(edit.seed, 9u);

    const auto generate = std::get<media::VideoAsk>(
        ask("video.generate", R"({"prompt":"waves","seconds":30,"aspect":"portrait","picture":"photo"})"));
    EXPECT_EQ(generate.videoCase, media::VideoAsk::Case::generate);
    EXPECT_EQ(generate.description, "waves");
    EXPECT_TRUE(generate.namesPicture);
    EXPECT_FALSE(generate.extendsLatest);
    EXPECT_EQ(generate.aspect, media::VideoAsk::Aspect::portrait);
    EXPECT_EQ(generate.seconds, 30);

    const auto animate = std::get<media::VideoAsk>(ask("video.animate", R"({"motion":"push","seconds":4})"));
    EXPECT_EQ(animate.videoCase, media::VideoAsk::Case::animate);
    EXPECT_EQ(animate.motion, media::LivingPhotoMotion::push);
    EXPECT_EQ(animate.seconds, 4);

    // The refusal comes out of ask itself, so no std::get is needed here.
    EXPECT_THROW(ask("image.generate", R"({"prompt":"a","size":100})"), assistant::AssistantError);
}

TEST(MediaAsks, EditSizeFollowsTheNearestAspect) {
    // 2048 / 1536 is about 1.33, nearer to 1.5 than to 1, so the landscape size wins over the
    // square.
    EXPECT_EQ(editSize(2048, 1536), (PictureDimensions{624, 416}));
    EXPECT_EQ(editSize(1080, 1920), (PictureDimensions{416, 624}));
    EXPECT_EQ(editSize(700, 700), (PictureDimensions{512, 512}));
}

}  // namespace
}  // namespace moravel::longvideo
