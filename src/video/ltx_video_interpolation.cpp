// Doubling the frame rate of decoded segments with the RIFE interpolator, kept resident.

#include <chrono>

#include "video/ltx_video_pipeline.h"
#include "video/rife_interpolator.h"

namespace moravel::video {
namespace {

// The same low cache limit as a segment, handed back on every way out.
class InterpolationCacheFrame {
public:
    // set_cache_limit returns the former limit, which is kept for the destructor.
    InterpolationCacheFrame() : previous_(mx::set_cache_limit(LTXVideoPipeline::kCacheLimit)) {
        mx::clear_cache();
        // Makes the peak read in interpolate cover this run alone.
        mx::reset_peak_memory();
    }
    ~InterpolationCacheFrame() {
        mx::set_cache_limit(previous_);
        mx::clear_cache();
    }
    InterpolationCacheFrame(const InterpolationCacheFrame&) = delete;
    InterpolationCacheFrame& operator=(const InterpolationCacheFrame&) = delete;

private:
    std::size_t previous_;
};

}  // namespace

std::shared_ptr<RIFEInterpolator> LTXVideoPipeline::residentInterpolator(const std::filesystem::path& directory) {
    if (!resident_) throw std::logic_error("LTXVideoPipeline::residentInterpolator: no resident set");
    if (resident_->interpolator && resident_->interpolator->directory == directory)
        return resident_->interpolator->model;
    // Releases the slot's old model before loading another, so the slot does not hold two at once.
    // If loading throws, the slot stays empty and the next call loads afresh.
    resident_->interpolator.reset();
    auto model = std::make_shared<RIFEInterpolator>(directory);
    resident_->interpolator = Resident::InterpolatorSlot{directory, model};
    return model;
}

LTXVideoPipeline::Interpolation LTXVideoPipeline::interpolate(const mx::array& frames,
                                                              const IsCancelled& isCancelled) {
    // Declared first so that it is destroyed last: a model owned by this call is gone before the
    // destructor clears the cache.
    InterpolationCacheFrame cacheFrame;
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<RIFEInterpolator> model =
        resident_ ? residentInterpolator(files_.interpolator) : std::make_shared<RIFEInterpolator>(files_.interpolator);
    Interpolation result;
    result.frames = model->interpolate(frames, isCancelled);
    // mlx is lazy, so the work must be forced here for the seconds and the peak below to include
    // it.
    mx::eval(result.frames);
    mx::clear_cache();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peakBytes = static_cast<std::int64_t>(mx::get_peak_memory());
    return result;
}

}  // namespace moravel::video
