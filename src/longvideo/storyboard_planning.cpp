/*
 * Plans a video's storyboard with a local language model. planVideoStoryboard waits for the host's
 * model check, picks a model, turns the job state into inputs and then leases an engine. On the
 * lease's compute executor it builds the request, checks that it fits the context, collects the
 * streamed reply and parses it. The order matters: picking a model before the check has ended
 * could report a model as missing too early.
 */
#include "longvideo/storyboard_planning.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "media/media_tool_failure.h"
#include "runtime/run_blocking.h"
#include "wire/host_error.h"

namespace moravel::longvideo {
namespace {

constexpr float storyboardPlanningTemperature = 0.2f;
constexpr double defaultFrameRate = 12;
// How long a plan waits for the host's model check (a first check hashes every model file).
constexpr auto modelCheckWait = std::chrono::minutes(10);
// Also roughly the longest a cancellation goes unnoticed during the wait.
constexpr auto modelCheckPoll = std::chrono::milliseconds(50);

// Quality when it is ready, else speed; asking the pool takes no lane.
std::string plannerModel(text::HostEngines& engines) {
    for (const char* id : {"moravel-quality", "moravel-speed"}) {
        try {
            engines.slot(id);
            return id;
        } catch (const wire::HostError& error) {
            // Only a missing model moves on to the next candidate; any other host error ends the
            // planning.
            if (error.code != wire::HostErrorCode::modelMissing) throw;
        }
    }
    throw media::ToolFailure(planningNeedsModelText);
}

// A job resumed (or sent) while the host still checks its models sees them as they are after
// that check, not as missing. The wait polls the task's flag, which is how it is cancelled.
boost::asio::awaitable<void> waitForModelCheck(text::HostEngines& engines, const runtime::CancellationFlag* task) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto limit = std::chrono::steady_clock::now() + modelCheckWait;
    // A finished check returns without sleeping. Running out of time is no error here: the model
    // choice that follows then decides with what the host knows.
    while (!engines.modelsChecked() && std::chrono::steady_clock::now() < limit) {
        if (task) task->throwIfCancelled();
        timer.expires_after(modelCheckPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

// Throws when the state yields no plan, since the segment length is computed from it.
VideoStoryboardGeneration::Inputs planningInputs(const VideoJobState& state) {
    const auto plan = state.plan();
    if (!plan) throw VideoStoryboardError::invalidSegmentRange();
    VideoStoryboardGeneration::Inputs inputs;
    inputs.prompt = state.prompt;
    if (const auto& stored = state.storyboard)
        inputs.startSegment = stored->beats.empty() ? stored->startSegment : stored->beats.back().endSegment;
    else
        inputs.startSegment = state.doneSegments;
    inputs.targetSegments = state.targetSegments;
    inputs.contextTexts = std::vector<std::string>{state.prompt};
    inputs.fromPhoto = state.sourceIsPhoto.value_or(true);
    inputs.storyboard = state.storyboard;
    const double frameRate =
        state.generatedFrameRate ? static_cast<double>(*state.generatedFrameRate) : defaultFrameRate;
    // For example, 24 frames per segment at the default rate of 12 make 2 seconds.
    inputs.segmentSeconds = static_cast<double>(plan->framesPerSegment) / frameRate;
    if (state.continuity) inputs.observation = state.continuity->observed;
    return inputs;
}

// The state and the flag are taken by value so that they live in the coroutine across its
// suspensions; the engines are a reference and must outlive it.
boost::asio::awaitable<VideoStoryboard> planVideoStoryboard(text::HostEngines& engines, VideoJobState state,
                                                            std::shared_ptr<const runtime::CancellationFlag> task) {
    co_await waitForModelCheck(engines, task.get());
    const auto model = plannerModel(engines);
    const auto inputs = planningInputs(state);
    const runtime::CancellationFlag* flag = task.get();
    // Kept as a named local because a coroutine lambda reads its captures from the closure, which
    // must last until withLease has finished.
    auto work = [&inputs, flag](text::HostEngineLease& lease) -> boost::asio::awaitable<VideoStoryboard> {
        auto& engine = *lease.engine;
        const auto format = lease.model.format.value_or(models::PromptFormat::qwen);
        auto plan = [&]() -> VideoStoryboard {
            auto settings = assistant::GenerationSettings::standard();
            settings.contextSize = engine.contextSize();
            settings.temperature = storyboardPlanningTemperature;
            const auto request = VideoStoryboardGeneration::makeRequest(inputs, settings);
            const std::int64_t promptTokens = engine.countPromptTokens(request);
            // The prompt and the longest allowed reply must fit together; an exact fit passes.
            // With a context of 8192 and 2048 output tokens, a prompt of 6144 is accepted and 6145
            // is refused.
            if (settings.contextSize < promptTokens + request.settings.maximumOutputTokens)
                throw media::ToolFailure(planningTooDetailedText);
            VideoStoryboardGeneration::Reply reply;
            const auto metrics = engine.respond(
                request, true, [&reply](std::string_view piece) { reply.append(piece); }, flag);
            // Tested before parsing, so a reply cut off at the limit gets its own message instead
            // of a parsing error.
            if (metrics.endedAtTokenLimit) throw media::ToolFailure(planningCutShortText);
            return VideoStoryboardGeneration::parseStoryboard(reply.text(), format, inputs);
        };
        co_return co_await runtime::runBlocking(*lease.compute, plan);
    };
    co_return co_await engines.withLease(model, 0, true, work, task);
}

}  // namespace moravel::longvideo
