// The job's segment pipeline: LTXVideoPipeline with the job's resume state, called from the
// job's blocking segment step.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/thread_pools.h"
#include "video/ltx_video_job.h"

namespace moravel::video {

LTXResumablePipeline::LTXResumablePipeline(LTXVideoPipeline::Files files,
                                           std::shared_ptr<LTXVideoPipeline::Resident> resident)
    : pipeline_(std::move(files), std::move(resident)), resume_(LTXVideoPipeline::ResumeState::init()) {}

LTXResumablePipeline::~LTXResumablePipeline() = default;

LTXVideoPipeline::PreparedPicture LTXResumablePipeline::prepareFirstSegment(
    const Request& request, const std::function<platform::RGB8Picture()>& produce) {
    // The step blocks its caller anyway: the opening picture is fetched on a private loop on this
    // thread while the encoder runs on a thread of its own, and both end before this returns.
    runtime::ComputePool encoderThread(1);
    boost::asio::io_context loop;
    auto fetch = [&produce]() -> boost::asio::awaitable<platform::RGB8Picture> { co_return produce(); };
    auto whole = [&]() -> boost::asio::awaitable<std::optional<LTXVideoPipeline::PreparedPicture>> {
        co_return co_await pipeline_.prepareFirstSegment(request, resume_, fetch, encoderThread);
    };
    auto future = boost::asio::co_spawn(loop, whole(), boost::asio::use_future);
    loop.run();
    encoderThread.join();
    return std::move(*future.get());
}

LTXVideoPipeline::Result LTXResumablePipeline::generateSegment(
    const Request& request, std::int64_t segment, const Conditioning& conditioning,
    const std::optional<platform::RGB8Picture>& target, std::int64_t targetFrame, float targetStrength,
    const std::optional<std::string>& carriedDecodeNoise, const Progress& progress, const IsCancelled& isCancelled) {
    return pipeline_.generateSegment(request, segment, conditioning, target, targetFrame, targetStrength, resume_,
                                     carriedDecodeNoise, progress, isCancelled);
}

LTXVideoPipeline::Interpolation LTXResumablePipeline::interpolate(const mlx::core::array& frames,
                                                                  const IsCancelled& isCancelled) {
    return pipeline_.interpolate(frames, isCancelled);
}

void LTXResumablePipeline::releaseResident() { pipeline_.releaseResident(); }

void LTXResumablePipeline::resetSampling() { resume_.reset(); }

}  // namespace moravel::video
