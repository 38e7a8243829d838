// The pipeline's work around segments: the first prompt encoded while the opening picture is
// fetched, and emptying the resident models.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "runtime/run_blocking.h"
#include "video/ltx_prompt_encoder.h"
#include "video/ltx_video_pipeline.h"

namespace moravel::video {
namespace {

// Wall time is taken inside the pool job, so waiting for a free pool thread does not count towards
// seconds.
struct TimedPrompt {
    LTXPromptEncoder::Output output;
    double seconds = 0;
};

}  // namespace

boost::asio::awaitable<LTXVideoPipeline::PreparedPicture> LTXVideoPipeline::prepareFirstSegment(
    const Request& request, ResumeState& resume,
    std::function<boost::asio::awaitable<platform::RGB8Picture>()> produce, runtime::ComputePool& pool) {
    const PromptKey key{request.prompt, request.promptParts, request.correction};
    // The key covers the correction too, so a retry that adds one no longer matches the stored
    // context and is encoded again.
    if (!resident_ || (resume.context && resume.contextKey == key)) {
        platform::RGB8Picture picture = co_await produce();
        co_return PreparedPicture{std::move(picture), 0.0};
    }

    // The encoder runs on the compute pool as a child while produce runs here; both finish
    // before anything is decided, so neither outlives this call.
    const std::filesystem::path model = files_.textEncoder;
    auto encodeOnPool = [&request, &model]() {
        const auto start = std::chrono::steady_clock::now();
        LTXPromptEncoder::Output output =
            LTXPromptEncoder::encode(request.prompt, request.promptParts, request.correction, model, 4, true);
        return TimedPrompt{std::move(output),
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    // A lambda coroutine reads its captures from the closure object, not from its own frame, so
    // child and fetch must be named locals that outlive the wait. The optional result gives
    // co_spawn an empty value to deliver beside an exception.
    auto child = [&pool, &encodeOnPool]() -> boost::asio::awaitable<std::optional<TimedPrompt>> {
        co_return co_await runtime::runBlocking(pool, encodeOnPool);
    };
    auto fetch = [&produce]() -> boost::asio::awaitable<std::optional<platform::RGB8Picture>> {
        co_return co_await produce();
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    // Results come in the order the operations were passed, each as an exception and a value.
    // wait_for_all cancels neither side when the other fails, so a failed fetch is reported only
    // once the encoder has finished.
    auto [order, fetchError, picture, encodeError, prompt] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, fetch(), boost::asio::deferred),
            boost::asio::co_spawn(executor, child(), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    // If both sides failed, the encoder's error is dropped.
    if (fetchError) std::rethrow_exception(fetchError);
    if (encodeError) {
        picture.reset();
        std::rethrow_exception(encodeError);
    }
    // Context, token count and key are replaced together, since a later call trusts the context on
    // the key alone. Latents and sampling state are left as they were.
    resume.context = std::move(prompt->output.values);
    resume.contextTokens = prompt->output.tokens;
    resume.contextKey = key;
    co_return PreparedPicture{std::move(*picture), prompt->seconds};
}

void LTXVideoPipeline::releaseResident() {
    if (resident_) {
        resident_->transformer.reset();
        resident_->decoder.reset();
        resident_->interpolator.reset();
    }
    // Must follow the resets: mlx keeps freed buffers in its cache, so clearing earlier would
    // leave the models' memory held there. A model still shared elsewhere stays loaded until its
    // last owner lets go.
    mx::clear_cache();
}

}  // namespace moravel::video
