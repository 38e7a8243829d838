// The engine's photo look on a generated chat model and a generated projector: the answer,
// the refusals, and an engine that is idle and empty after every outcome.
#include <gtest/gtest.h>

#include "assistant/assistant_error.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "llama_test_support.h"
#include "llm/llm_engine.h"
#include "support/temp_dir.h"

namespace moravel::llm {
namespace {

namespace fs = std::filesystem;
namespace fx = moravel::fixtures;
using assistant::AssistantError;

// Gives each test its own temporary directory with a scripted chat model, a projector and a small
// photo. The model's script makes every successful answer "Hello world", so a test can tell a
// working engine from a disturbed one by comparing text.
class EnginePhotoLook : public ::testing::Test {
protected:
    void SetUp() override {
        fx::quietLlamaLog();
        const auto m = fx::writeScriptedQwen2(model_, {{"Hello", " world"}});
        // Whole-number division rounds the vocabulary size up to a multiple of 32: 290 becomes 321
        // / 32 * 32 = 320, while 288 stays 288.
        fx::writeTinyMlpProjector(projector_, static_cast<int>((m.vocabularySize + 31) / 32 * 32));
        const auto picture = fx::makeTestPicture(48, 40);
        // At 48 by 40 pixels with three bytes each, rgb must hold 5760 bytes for the photo to be
        // accepted.
        photo_.width = picture.width;
        photo_.height = picture.height;
        photo_.rgb = picture.pixels;
    }

    std::unique_ptr<LLMEngine> loaded() {
        auto engine = std::make_unique<LLMEngine>(gate_, testing::chatmlDialects(), testing::smallProfile());
        // The context of 512 is the same size that reply asks for in its settings.
        engine->load({model_, {}}, 512);
        return engine;
    }
    // A reply in a conversation, so that the engine holds an active conversation and its tokens.
    static std::string reply(LLMEngine& engine, std::optional<platform::UUID> conversation) {
        assistant::InferenceRequest request;
        request.system = "sys";
        assistant::ModelMessage user;
        user.role = assistant::MessageRole::user;
        user.content = "hi";
        request.messages.push_back(user);
        request.conversationID = conversation;
        request.settings = assistant::GenerationSettings::standard();
        request.settings.contextSize = 512;
        request.settings.maximumOutputTokens = 8;
        // Temperature 0 with a top-k of 1 leaves only the highest-scoring token at each step, so
        // the reply does not depend on chance.
        request.settings.temperature = 0;
        request.settings.topK = 1;
        std::string text;
        // The callback appends to a local string by reference, so the text is complete only once
        // respond has returned.
        engine.respond(request, false, [&](std::string_view piece) { text += piece; });
        return text;
    }

    // Must stay ahead of model_ and projector_: members are initialised in order of declaration,
    // and both paths are built from this directory.
    moravel::testing::TempDir dir_;
    fs::path model_ = dir_ / "chat.gguf";
    fs::path projector_ = dir_ / "mmproj.gguf";
    PictureBitmap photo_;
    std::shared_ptr<LongJobPauseGate> gate_ = std::make_shared<LongJobPauseGate>();
};

TEST_F(EnginePhotoLook, AnswersAndLeavesTheEngineIdleWithAnEmptyMemory) {
    auto engine = loaded();
    EXPECT_EQ(reply(*engine, platform::UUID::random()), "Hello world");
    // Shows that there is something to clear. Without an active conversation and cached tokens
    // here, the checks after the photo look would pass even if describePhoto cleared nothing.
    ASSERT_TRUE(engine->activeConversation());
    ASSERT_FALSE(engine->cachedTokens().empty());

    const auto answer = engine->describePhoto(photo_, "What is this?", projector_);
    EXPECT_EQ(answer.text, "Hello world");
    // The scripted pieces "Hello" and " world" are one token each, and the answer stops by itself,
    // not at the token limit.
    EXPECT_EQ(answer.generatedTokens, 2);
    EXPECT_GT(answer.promptTokens, 16) << "the photo's tokens count as prompt";
    EXPECT_FALSE(answer.endedAtTokenLimit);
    EXPECT_FALSE(engine->running());
    // A photo look costs the engine its conversation: both the active id and the cached tokens are
    // gone afterwards, so a later reply cannot build on them.
    EXPECT_FALSE(engine->activeConversation());
    EXPECT_FALSE(engine->statistics().conversationCheckpointRestored);
    EXPECT_TRUE(engine->cachedTokens().empty());
    // The weights stay loaded and the next reply starts from scratch.
    EXPECT_TRUE(engine->isLoaded());
    EXPECT_EQ(reply(*engine, std::nullopt), "Hello world");
}

TEST_F(EnginePhotoLook, RefusalsAndFailuresLeaveTheEngineUsable) {
    // One engine goes through all the cases in turn, so anything a refusal leaves behind can show
    // up in the next case.
    auto engine = loaded();
    PictureBitmap torn = photo_;
    // One byte short: 5759 where the stated width and height need 5760.
    torn.rgb.pop_back();
    PictureBitmap empty;
    struct Case {
        const char* name;
        // Points at bitmaps of the test or the fixture, which outlive the table.
        const PictureBitmap* photo;
        fs::path projector;
        bool cancelled;
        std::optional<AssistantError::Code> code;  // none: a cancellation
        std::string text;
    };
    const Case cases[] = {
        {"bytes not width x height x 3", &torn, projector_, false, AssistantError::Code::unavailable,
         "The photo could not be read."},
        {"no pixels", &empty, projector_, false, AssistantError::Code::unavailable,
         "The photo could not be read."},
        {"cancelled before it starts", &photo_, projector_, true, std::nullopt, ""},
        {"missing projector", &photo_, dir_ / "absent.gguf", false, AssistantError::Code::unavailable,
         "Moravel could not get ready to look at the photo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::CancellationFlag task;
        // The flag is set before the call, so the engine meets a task that is already cancelled.
        if (c.cancelled) task.cancel();
        try {
            engine->describePhoto(*c.photo, "What is this?", c.projector, &task);
            ADD_FAILURE() << "looked";
        } catch (const AssistantError& error) {
            // A cancellation case has no code. If it ends in an AssistantError, this stops the
            // test before the empty optional is read on the next line.
            ASSERT_TRUE(c.code) << error.what();
            EXPECT_EQ(error.code(), *c.code);
            EXPECT_EQ(std::string(error.what()), c.text);
        } catch (const runtime::CancellationError&) {
            // Also fails a case that reports a cancellation although nobody cancelled it.
            EXPECT_TRUE(c.cancelled);
        }
        EXPECT_FALSE(engine->running());
        EXPECT_EQ(reply(*engine, std::nullopt), "Hello world") << "the engine still answers";
    }

    // Never loaded, while the photo and projector are both good, which leaves the missing model as
    // the only reason to refuse.
    LLMEngine unloaded(gate_, testing::chatmlDialects(), testing::smallProfile());
    try {
        unloaded.describePhoto(photo_, "What is this?", projector_);
        ADD_FAILURE() << "looked without a model";
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.code(), AssistantError::Code::modelMissing);
    }
}

}  // namespace
}  // namespace moravel::llm
