#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/memory_pressure_watch.h"
#include "runtime/clock.h"

namespace moravel::media {

// A large pipeline that stays loaded between jobs; release drops its loaded weights.
class HostResidentPipeline {
public:
    virtual ~HostResidentPipeline() = default;
    // Never fails.
    virtual void release() noexcept = 0;
};

// How the Lance pipeline keeps its towers: both loaded, or the understanding tower streamed.
enum class LanceResidencyMode { resident, oneHalfAtATime };

// The video models kept loaded between segments and jobs. The video work fills them; the
// residency only empties them.
struct HostVideoResident {
    std::shared_ptr<void> transformer;
    std::shared_ptr<void> decoder;
    std::shared_ptr<void> interpolator;

    bool empty() const { return !transformer && !decoder && !interpolator; }
};

// The one owner of the large media pipelines: drawing (SANA-Sprint), video (LTX-Video with
// its interpolator) and Lance. Jobs count themselves on a part while they run; a part with
// no jobs is released when another part needs the memory, after 600 idle seconds, under
// memory pressure, for a chat model or before downloads are removed. One lock guards the
// state; it is held while a pipeline loads but never while a job's body runs.
class HostMediaResidency : public std::enable_shared_from_this<HostMediaResidency> {
public:
    enum class Part { drawing, video, lance };

    struct Use {
        std::int64_t jobs = 0;
        runtime::Date last{};  // the most recent release
    };

    // The engines and the machine, behind seams so that the real engines and tests plug in.
    struct Environment {
        std::function<std::shared_ptr<HostResidentPipeline>(const std::filesystem::path&)> makeDrawing;
        std::function<std::shared_ptr<HostResidentPipeline>(const std::filesystem::path&, LanceResidencyMode)>
            makeLance;
        // Clears the GPU buffer cache after the video models are dropped.
        std::function<void()> clearCache;
        // Available physical memory; platform::availableMemory when empty.
        std::function<std::optional<std::int64_t>()> availableMemory;
        runtime::Clock* clock = nullptr;  // the shared system clock when null
        // Log lines; the host log when empty.
        std::function<void(std::string)> log;
    };

    static constexpr std::chrono::seconds idleLimit{600};
    static constexpr std::int64_t lanceEveryPartBytes = 14'800'000'000;
    static constexpr std::int64_t videoHeadroomBytes = 4'000'000'000;

    static std::shared_ptr<HostMediaResidency> make(Environment environment);

    static std::string_view partName(Part part);

    void acquire(Part part);
    void release(Part part);
    // Whether the part has an engine to load: drawing and Lance need their makers; the video
    // models are loaded by the work itself.
    bool connected(Part part) const;
    std::shared_ptr<HostResidentPipeline> drawingPipeline(const std::filesystem::path& directory);
    std::shared_ptr<HostResidentPipeline> lancePipeline(const std::filesystem::path& directory);
    // Runs `change` on the video resident under the lock.
    void updateVideo(const std::function<void(HostVideoResident&)>& change);

    bool releasePart(Part part, std::string_view reason);
    void releaseAll(std::string_view reason);
    void releaseIdle(runtime::Date now);

    // The opening frame of a video: the drawing part is held while `body` runs; afterwards,
    // unless `keepDrawing`, drawing is released when available memory is below `neededBytes`
    // plus the headroom.
    template <typename T>
    boost::asio::awaitable<T> withDrawingForVideo(std::int64_t neededBytes, bool keepDrawing,
                                                  std::function<boost::asio::awaitable<T>()> body);
    // A guide frame between a video's segments: the video models are dropped first.
    template <typename T>
    boost::asio::awaitable<T> withDrawingAfterVideo(std::function<boost::asio::awaitable<T>()> body);

    // Installs the memory-pressure watch, which releases every unused part.
    void watchMemoryPressure(MemoryPressureWatch::Options options = {});
    std::optional<MemoryPressureWatch::Source> pressureSource() const;

    // For the panel and tests.
    Use use(Part part) const;
    bool isLoaded(Part part) const;

private:
    explicit HostMediaResidency(Environment environment);

    // Drops the part's models when it has no jobs; the lock is held.
    bool releaseIfUnused(Part part);
    void log(std::string line) const;
    std::optional<std::int64_t> availableMemory() const;
    void dropVideo();  // the lock is held

    // Holds one job on a part for a scope.
    class Hold {
    public:
        Hold(HostMediaResidency& owner, Part part) : owner_(owner), part_(part) { owner_.acquire(part_); }
        ~Hold() { owner_.release(part_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        HostMediaResidency& owner_;
        Part part_;
    };

    Environment environment_;
    runtime::Clock& clock_;
    mutable std::mutex lock_;
    std::optional<std::pair<std::filesystem::path, std::shared_ptr<HostResidentPipeline>>> drawing_;
    HostVideoResident video_;
    std::optional<std::pair<std::filesystem::path, std::shared_ptr<HostResidentPipeline>>> lance_;
    std::map<Part, Use> uses_;
    std::unique_ptr<MemoryPressureWatch> pressure_;
};

template <typename T>
boost::asio::awaitable<T> HostMediaResidency::withDrawingForVideo(
    std::int64_t neededBytes, bool keepDrawing, std::function<boost::asio::awaitable<T>()> body) {
    std::optional<T> result;
    {
        Hold hold(*this, Part::drawing);
        result.emplace(co_await body());
    }
    if (!keepDrawing) {
        const auto available = availableMemory();
        if (available && *available < neededBytes + videoHeadroomBytes)
            releasePart(Part::drawing, "a video needs the memory");
    }
    co_return std::move(*result);
}

template <typename T>
boost::asio::awaitable<T> HostMediaResidency::withDrawingAfterVideo(
    std::function<boost::asio::awaitable<T>()> body) {
    {
        std::lock_guard guard(lock_);
        dropVideo();
    }
    Hold hold(*this, Part::drawing);
    co_return co_await body();
}

}  // namespace moravel::media
