/*
 * Runs planVideoStoryboard against HostEngines, with an engine factory that hands out scripted
 * fakes instead of real models. A plan travels from the job state through a model lease to the
 * engine's respond, whose streamed text is parsed into a storyboard with beats measured in
 * segments. The fixture keeps the fakes and the logs of which engines were made and which
 * answered, so tests can check the choice of model as well as the result. Planning waits until
 * setModels has been called, so tests either call it first or check that wait. The last test swaps
 * the fakes for the llama engine and a tiny scripted model.
 */
#include "longvideo/storyboard_planning.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_gguf.h"
#include "text/llm_chat_engine.h"
#include "media/media_tool_failure.h"
#include "runtime/thread_pools.h"
#include "support/temp_dir.h"

namespace moravel::longvideo {
namespace {

namespace fs = std::filesystem;
using text::ChatEngine;

// The beats of the scripted answers below.
const std::string openingCall =
    R"({"name":"video.storyboard","arguments":{"openingImageDescription":"A robot beside a chair.",)"
    R"("identityInvariant":"Same silver robot.","sceneInvariant":"Same plain room.",)"
    R"("cameraInvariant":"Fixed wide shot.","beats":[{"motionPrompt":"The robot sits down.",)"
    R"("referenceImageEditInstruction":"Seat the robot on the chair.","durationSeconds":2}]}})";

// A chat engine that answers with a fixed text and records what it was asked.
class FakeChatEngine : public ChatEngine {
public:
    std::string answer = "<tool_call>\n" + openingCall + "\n</tool_call>";
    bool endsAtLimit = false;
    // Reported for whatever request is counted, so a test moves a prompt across the budget by
    // setting this number instead of writing a long prompt.
    std::int64_t promptTokens = 100;
    std::int64_t context = 0;
    int responses = 0;
    std::optional<assistant::InferenceRequest> asked;
    bool forced = false;
    // Runs before asked and forced are stored, so a hook sees the values of the previous call.
    std::function<void()> onRespond;

    void attachCheckpointStore() override {}
    std::optional<models::ModelLoadTarget> loadedTarget() const override { return target_; }
    std::int64_t contextSize() const override { return context; }
    void load(const models::ModelLoadTarget& target, std::int64_t contextSize,
              const runtime::CancellationFlag*) override {
        // Target and context are kept together because loadedTarget and contextSize report them
        // back; unload clears only the target.
        target_ = target;
        context = contextSize;
    }
    void unload() override { target_.reset(); }
    void forgetConversation(const platform::UUID&) override {}
    // Streams the answer in slices of 7 bytes, so tags and JSON strings arrive split: the first
    // slice is "<tool_c", cut inside the opening tag. The caller has to join the pieces before it
    // can parse them. The last slice may be shorter, since substr clamps at the end.
    assistant::GenerationMetrics respond(const assistant::InferenceRequest& request, bool forceToolCall,
                                         const PieceHandler& onPiece, const runtime::CancellationFlag*) override {
        ++responses;
        if (onRespond) onRespond();
        asked = request;
        forced = forceToolCall;
        for (std::size_t at = 0; at < answer.size(); at += 7) onPiece(std::string_view(answer).substr(at, 7));
        assistant::GenerationMetrics metrics;
        metrics.endedAtTokenLimit = endsAtLimit;
        return metrics;
    }
    std::int64_t countPromptTokens(const assistant::InferenceRequest&) override { return promptTokens; }

private:
    std::optional<models::ModelLoadTarget> target_;
};

// Without explicit weights the path is made up from the id, which is enough for the fakes because
// their load only records the target. A test on the llama engine must pass a real file.
models::HostModel chatModel(const std::string& id, bool ready, const fs::path& weights = {},
                            std::int64_t contextSize = 8192) {
    models::HostModel model;
    model.spec.id = id;
    model.spec.filename = id + ".gguf";
    model.spec.bytes = 1000;
    model.spec.contextSize = contextSize;
    model.weights = weights.empty() ? fs::path("/models/" + id + ".gguf") : weights;
    model.ready = ready;
    model.format = models::PromptFormat::qwen;
    return model;
}

// A fresh job of `target` two-second segments (24 frames at 12 per second).
VideoJobState jobState(std::int64_t target = 3) {
    // Frame count and frame rate stay at the defaults of VideoJobState. The beat ends expected
    // below depend on them, so changing a default moves those numbers too.
    VideoJobState state;
    state.prompt = "A silver robot walks to a chair and sits down.";
    state.width = 384;
    state.height = 384;
    state.prefixLatentFrames = 1;
    state.crossfadeFrames = 0;
    state.targetSegments = target;
    return state;
}

// Every engine request ends in makeEngine, which returns one fake per model id for the life of the
// fixture. Tests can therefore set up a fake before planning and inspect the same object
// afterwards.
class PlanningFixture : public ::testing::Test {
protected:
    std::shared_ptr<ChatEngine> makeEngine(const std::string& id) {
        // The factory and the respond hook can run on pool threads while the test thread owns the
        // fixture, hence the lock around the map and both logs.
        std::lock_guard lock(fakesLock);
        made.push_back(id);
        auto& fake = fakes[id];
        if (!fake) {
            fake = std::make_shared<FakeChatEngine>();
            // The hook takes the same non-recursive mutex, so respond must not be called while
            // makeEngine holds it. Here the hook is only stored, and runs once the lock is
            // released.
            fake->onRespond = [this, id] {
                std::lock_guard lock(fakesLock);
                answered.push_back(id);
            };
        }
        return fake;
    }

    // Blocks the test thread until the coroutine has finished on the io pool; get rethrows
    // whatever the plan threw, which failure relies on.
    VideoStoryboard plan(const VideoJobState& state) {
        return boost::asio::co_spawn(io.executor(), planVideoStoryboard(engines, state), boost::asio::use_future)
            .get();
    }

    // Only the named error type is caught. Any other exception escapes and fails the test, and a
    // plan that succeeds yields "no failure", which matches none of the expected texts.
    template <typename Error>
    std::string failure(const VideoJobState& state) {
        try {
            plan(state);
        } catch (const Error& error) {
            return error.what();
        }
        return "no failure";
    }

    moravel::testing::TempDir dir{"planning"};
    runtime::IoPool io{2};
    runtime::ComputePool compute{2};
    runtime::ManualClock clock;
    app::HostActivity board;
    std::mutex fakesLock;
    std::vector<std::string> made;
    std::vector<std::string> answered;
    std::map<std::string, std::shared_ptr<FakeChatEngine>> fakes;
    // Declared last so that it is destroyed first: it refers to the board, the compute pool and
    // the clock, and its factory reaches into the fakes and their mutex through this.
    text::HostEngines engines{board, [](std::int64_t) {}, [](std::int64_t) {},
                              text::HostEngines::Environment{
                                  compute,
                                  [this](const std::string& id, const fs::path&) { return makeEngine(id); },
                                  dir.path() / "checkpoints", clock}};
};

TEST_F(PlanningFixture, QualityIsPreferredAndSpeedStandsInWhenQualityIsNotReady) {
    struct Row {
        std::vector<models::HostModel> models;
        std::string used;
    };
    for (const auto& row : std::vector<Row>{
             {{chatModel("moravel-speed", true), chatModel("moravel-quality", true)}, "moravel-quality"},
             {{chatModel("moravel-speed", true), chatModel("moravel-quality", false)}, "moravel-speed"},
             {{chatModel("moravel-speed", true)}, "moravel-speed"},
         }) {
        // The fakes outlive a row, so the log is cleared to hold only the answer of this row's
        // model. Exactly one entry also proves that a plan asks the model once.
        answered.clear();
        engines.setModels(row.models);
        const auto storyboard = plan(jobState());
        EXPECT_EQ(answered, std::vector<std::string>{row.used});
        // Indexing the map inserts a null pointer for an id that was never made; stopping here
        // keeps the next lines from dereferencing it.
        ASSERT_TRUE(fakes[row.used]);
        EXPECT_TRUE(fakes[row.used]->forced);
        // The lease loads at the catalog's context size, which the request then carries.
        EXPECT_EQ(fakes[row.used]->asked->settings.contextSize, 8192);
        EXPECT_EQ(storyboard.beats.at(0).motionPrompt, "The robot sits down.");
        // The beat lasts 2 seconds and a segment 2 seconds, so it ends after 2 / 2 = 1 segment,
        // even though the job has 3.
        EXPECT_EQ(storyboard.beats.at(0).endSegment, 1);
    }

    // The only ready model is neither of the two that planning accepts, so being ready is not
    // enough to be chosen.
    engines.setModels({chatModel("moravel-speed", false), chatModel("moravel-quality", false),
                       chatModel("moravel-experimental", true)});
    made.clear();
    EXPECT_EQ(failure<media::ToolFailure>(jobState()),
              "Video planning needs Speed or Quality installed on the Mac.");
    EXPECT_TRUE(made.empty()) << "no engine and no lane for a refused plan";
    EXPECT_EQ(engines.runningNow(), 0);
}

// A host just started resumes its jobs while it still checks its models: a plan asked then waits
// for the check instead of ending the job as if no chat model were installed.
TEST_F(PlanningFixture, APlanAskedBeforeTheModelCheckWaitsForIt) {
    auto planned = boost::asio::co_spawn(io.executor(), planVideoStoryboard(engines, jobState()), boost::asio::use_future);
    // A timeout is the wanted outcome: the plan must still be pending while no model list has been
    // set.
    EXPECT_EQ(planned.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    engines.setModels({chatModel("moravel-speed", true)});
    // The 30 seconds only bound a hang; a working plan becomes ready much sooner. Without the
    // check, get would block forever on a lost wake-up.
    ASSERT_EQ(planned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(planned.get().beats.at(0).motionPrompt, "The robot sits down.");
    EXPECT_EQ(answered, std::vector<std::string>{"moravel-speed"});
}

TEST_F(PlanningFixture, APlanWaitingForTheModelCheckEndsWhenItsTaskIsCancelled) {
    auto flag = std::make_shared<runtime::CancellationFlag>();
    auto planned =
        boost::asio::co_spawn(io.executor(), planVideoStoryboard(engines, jobState(), flag), boost::asio::use_future);
    // No model list is ever set in this test, so cancelling is the only thing that can end the
    // wait. It may arrive before or during the wait, and both must end in CancellationError.
    flag->cancel();
    ASSERT_EQ(planned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_THROW(planned.get(), runtime::CancellationError);
    EXPECT_TRUE(made.empty());
}

TEST_F(PlanningFixture, TheBudgetAndTheTokenLimitFailWithTheirTexts) {
    engines.setModels({chatModel("moravel-speed", true, {}, 4096)});
    // Creates the fake ahead of the plan so it can be configured; the factory later returns this
    // same object for the id.
    makeEngine("moravel-speed");
    auto& fake = *fakes["moravel-speed"];

    // Planning keeps 768 tokens of the context free beyond the prompt. With a context of 4096 the
    // largest prompt that fits is 3328 tokens, so 3329 is refused before generating.
    fake.promptTokens = 4096 - 768 + 1;
    EXPECT_EQ(failure<media::ToolFailure>(jobState()),
              "The video description is too detailed to plan in the current chat memory. Shorten it or choose Long "
              "in Settings.");
    EXPECT_EQ(fake.responses, 0) << "nothing is generated for a prompt that does not fit";

    // Exactly 3328 tokens pass the budget. The different failure text shows that generation was
    // reached and that its token limit, not the prompt, ended the plan.
    fake.promptTokens = 4096 - 768;
    fake.endsAtLimit = true;
    EXPECT_EQ(failure<media::ToolFailure>(jobState()),
              "The video plan was cut short. Try a shorter description of the actions.");

    fake.endsAtLimit = false;
    // Complete text without a tool call is a fault of the model's output, so it surfaces as
    // VideoStoryboardError and not as the ToolFailure of the cases above.
    fake.answer = "I would rather not.";
    EXPECT_EQ(failure<VideoStoryboardError>(jobState()), VideoStoryboardError::invalidModelOutput().what());
    EXPECT_EQ(engines.runningNow(), 0);
}

TEST(StoryboardPlanningInputs, ComeFromTheJobState) {
    auto fresh = jobState(10);
    // With no storyboard yet, planning starts where the finished segments end.
    fresh.doneSegments = 2;
    auto inputs = planningInputs(fresh);
    EXPECT_EQ(inputs.startSegment, 2);
    EXPECT_EQ(inputs.targetSegments, 10);
    EXPECT_DOUBLE_EQ(inputs.segmentSeconds, 2.0);  // 24 frames at 12 per second
    EXPECT_TRUE(inputs.fromPhoto);
    EXPECT_EQ(inputs.contextTexts, std::vector<std::string>{fresh.prompt});
    EXPECT_FALSE(inputs.storyboard.has_value());

    auto planned = fresh;
    // Doubling the rate halves the segment: 24 frames at 24 per second last 1.0 second.
    planned.generatedFrameRate = 24;
    planned.sourceIsPhoto = false;
    planned.storyboard = VideoStoryboard{"Opening.", "Same robot.", "Same room.", "Fixed shot.", 0, 10, 1.0,
                                         {{"Walk.", "Beside the chair.", 3}, {"Sit.", "On the chair.", 5}}};
    inputs = planningInputs(planned);
    // An existing storyboard outranks doneSegments: the new plan continues from the end of the
    // last beat, 5, and not from the 2 finished segments.
    EXPECT_EQ(inputs.startSegment, 5);
    EXPECT_DOUBLE_EQ(inputs.segmentSeconds, 1.0);
    EXPECT_FALSE(inputs.fromPhoto);

    // With no beats left there is no last end to continue from, so the storyboard's own
    // startSegment of 4 is used, still ahead of doneSegments.
    planned.storyboard->beats.clear();
    planned.storyboard->startSegment = 4;
    EXPECT_EQ(planningInputs(planned).startSegment, 4);
}

#if MORAVEL_HAVE_LLAMA
// The whole call on the host's own chat engine: a scripted tiny model reads the real prompt and
// writes its plan under the tool-call grammar, and the storyboard rules accept what it wrote.
TEST(StoryboardPlanningOnAModel, TheTinyChatModelPlansUnderTheRealGrammar) {
    fixtures::quietLlamaLog();
    moravel::testing::TempDir dir("planning-model");
    const fs::path weights = dir / "speed.gguf";
    // The llama engine opens this file, so it must be written before the plan runs. Its 16384
    // matches the context size given to chatModel below.
    fixtures::writeScriptedQwen2(weights, {{"<tool_call>", openingCall, "</tool_call>"}, "\n", false, 16384});

    runtime::IoPool io{2};
    runtime::ComputePool compute{2};
    runtime::ManualClock clock;
    app::HostActivity board;
    text::HostEngines engines{
        board, [](std::int64_t) {}, [](std::int64_t) {},
        text::HostEngines::Environment{compute, text::llmChatEngineFactory(), dir.path() / "checkpoints", clock}};
    engines.setModels({chatModel("moravel-speed", true, weights, 16384)});

    const auto storyboard =
        boost::asio::co_spawn(io.executor(), planVideoStoryboard(engines, jobState()), boost::asio::use_future).get();
    EXPECT_NO_THROW(storyboard.validate());
    EXPECT_EQ(storyboard.openingImageDescription, "A robot beside a chair.");
    EXPECT_EQ(storyboard.startSegment, 0);
    EXPECT_EQ(storyboard.targetSegments, 3);
    // The size is asserted before indexing, since beats[0] on an empty vector is undefined.
    ASSERT_EQ(storyboard.beats.size(), 1u);
    EXPECT_EQ(storyboard.beats[0].referenceImageEditInstruction, "Seat the robot on the chair.");
    EXPECT_EQ(storyboard.beats[0].endSegment, 1);
    EXPECT_EQ(engines.runningNow(), 0);
}
#endif

}  // namespace
}  // namespace moravel::longvideo
