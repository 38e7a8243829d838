/*
 * Keeps the large media models loaded between jobs and decides when each part may go. A job counts
 * itself with `acquire`, asks for its pipeline, and ends with `release`; a part can be dropped
 * only while its count is zero. The ways of freeing memory end in `releaseIfUnused`, except for
 * the video models, which their own work may also drop directly. The shared state is read and
 * changed under one lock, and log lines are written after it is let go, because the log callback
 * is outside code.
 */
#include "media/host_media_residency.h"

#include "app/host_log.h"
#include "platform/process_memory.h"

namespace moravel::media {

namespace {

// Both `releaseAll` and `releaseIdle` walk this list, so a part that is missing here would stay
// loaded under memory pressure and when idle.
constexpr HostMediaResidency::Part allParts[] = {
    HostMediaResidency::Part::drawing, HostMediaResidency::Part::video, HostMediaResidency::Part::lance};

std::string releaseLine(HostMediaResidency::Part part, std::string_view reason) {
    return "released the " + std::string(HostMediaResidency::partName(part)) + " models (" +
           std::string(reason) + ")";
}

}  // namespace

// The constructor is private, so `make_shared` cannot reach it. Shared ownership is required:
// `watchMemoryPressure` takes a weak pointer to this object.
std::shared_ptr<HostMediaResidency> HostMediaResidency::make(Environment environment) {
    return std::shared_ptr<HostMediaResidency>(new HostMediaResidency(std::move(environment)));
}

// `clock_` is chosen from the member `environment_`, not from the moved parameter, so
// `environment_` must stay declared before it. A clock that is passed in has to outlive this
// object.
HostMediaResidency::HostMediaResidency(Environment environment)
    : environment_(std::move(environment)),
      clock_(environment_.clock != nullptr ? *environment_.clock : runtime::SystemClock::shared()) {}

std::string_view HostMediaResidency::partName(Part part) {
    switch (part) {
        case Part::drawing:
            return "drawing";
        case Part::video:
            return "video";
        case Part::lance:
            return "lance";
    }
    return "drawing";
}

void HostMediaResidency::log(std::string line) const {
    if (environment_.log) {
        environment_.log(std::move(line));
    } else {
        app::hostLog(std::move(line));
    }
}

std::optional<std::int64_t> HostMediaResidency::availableMemory() const {
    return environment_.availableMemory ? environment_.availableMemory() : platform::availableMemory();
}

// Counts the job first, so its own part cannot be dropped from here on, then drops what competes
// with it. Lance excludes drawing and video; those two exclude only Lance and may be loaded side
// by side. A competing part that still has jobs stays loaded, and this call does not wait for it.
void HostMediaResidency::acquire(Part part) {
    {
        std::lock_guard guard(lock_);
        uses_[part].jobs += 1;
    }
    std::vector<Part> excluded;
    if (part == Part::lance) {
        excluded = {Part::drawing, Part::video};
    } else {
        excluded = {Part::lance};
    }
    const std::string reason = "the " + std::string(partName(part)) + " models need the memory";
    for (const Part other : excluded) {
        bool dropped = false;
        {
            std::lock_guard guard(lock_);
            dropped = releaseIfUnused(other);
        }
        if (dropped) log(releaseLine(other, reason));
    }
}

void HostMediaResidency::release(Part part) {
    std::lock_guard guard(lock_);
    auto& use = uses_[part];
    // The count stops at zero, so an extra release cannot make it negative and hide a later job.
    if (use.jobs > 0) use.jobs -= 1;
    use.last = clock_.date();
}

void HostMediaResidency::dropVideo() {
    video_ = {};
    if (environment_.clearCache) environment_.clearCache();
}

// `release` is called before the pointer is reset because a caller may still hold the pipeline;
// the weights go even then. Returns true only when something was dropped, which is what decides
// whether a log line is written.
bool HostMediaResidency::releaseIfUnused(Part part) {
    const auto found = uses_.find(part);
    if (found != uses_.end() && found->second.jobs != 0) return false;
    switch (part) {
        case Part::drawing:
            if (!drawing_) return false;
            drawing_->second->release();
            drawing_.reset();
            return true;
        case Part::lance:
            if (!lance_) return false;
            lance_->second->release();
            lance_.reset();
            return true;
        case Part::video:
            if (video_.empty()) return false;
            dropVideo();
            return true;
    }
    return false;
}

bool HostMediaResidency::connected(Part part) const {
    switch (part) {
        case Part::drawing:
            return static_cast<bool>(environment_.makeDrawing);
        case Part::lance:
            return static_cast<bool>(environment_.makeLance);
        case Part::video:
            break;
    }
    return true;
}

// The lock stays held during the load, so a second caller waits and gets the same pipeline instead
// of loading another. If the maker throws, the stored entry is unchanged. The maker must be set,
// which `connected` tells.
std::shared_ptr<HostResidentPipeline> HostMediaResidency::drawingPipeline(
    const std::filesystem::path& directory) {
    std::lock_guard guard(lock_);
    if (drawing_ && drawing_->first == directory) return drawing_->second;
    auto pipeline = environment_.makeDrawing(directory);
    drawing_.emplace(directory, pipeline);
    return pipeline;
}

std::shared_ptr<HostResidentPipeline> HostMediaResidency::lancePipeline(
    const std::filesystem::path& directory) {
    std::string line;
    std::shared_ptr<HostResidentPipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        if (lance_ && lance_->first == directory) return lance_->second;
        const auto available = availableMemory();
        // With 14,800,000,000 bytes or more available both halves stay loaded; one byte less, or
        // an unknown amount, chooses one half at a time. The log shows an unknown amount as 0 MB.
        const bool everyPart = available && *available >= lanceEveryPartBytes;
        line = std::string("lance loads ") + (everyPart ? "every part" : "one half at a time") + " (" +
               std::to_string(available ? *available / 1'000'000 : 0) + " MB available)";
        pipeline = environment_.makeLance(
            directory, everyPart ? LanceResidencyMode::resident : LanceResidencyMode::oneHalfAtATime);
        lance_.emplace(directory, pipeline);
    }
    log(std::move(line));
    return pipeline;
}

// `change` must not call back into this object: the mutex is not recursive.
void HostMediaResidency::updateVideo(const std::function<void(HostVideoResident&)>& change) {
    std::lock_guard guard(lock_);
    change(video_);
}

bool HostMediaResidency::releasePart(Part part, std::string_view reason) {
    bool dropped = false;
    {
        std::lock_guard guard(lock_);
        dropped = releaseIfUnused(part);
    }
    if (dropped) log(releaseLine(part, reason));
    return dropped;
}

void HostMediaResidency::releaseAll(std::string_view reason) {
    for (const Part part : allParts) releasePart(part, reason);
}

void HostMediaResidency::releaseIdle(runtime::Date now) {
    for (const Part part : allParts) {
        bool dropped = false;
        {
            std::lock_guard guard(lock_);
            const auto found = uses_.find(part);
            const Use use = found == uses_.end() ? Use{} : found->second;
            // The count and the age are tested under the same lock as the drop, so no job can
            // start in between. With a last release at 12:00:00, the part goes from 12:10:00 on.
            if (use.jobs == 0 && now - use.last >= idleLimit) dropped = releaseIfUnused(part);
        }
        if (dropped) log(releaseLine(part, "idle"));
    }
}

void HostMediaResidency::watchMemoryPressure(MemoryPressureWatch::Options options) {
    // The watch is owned by this object, so a shared pointer in its callback would keep both alive
    // for good.
    std::weak_ptr<HostMediaResidency> weak = weak_from_this();
    auto watch = std::make_unique<MemoryPressureWatch>(
        [weak] {
            if (auto self = weak.lock()) self->releaseAll("memory pressure");
        },
        std::move(options));
    std::lock_guard guard(lock_);
    pressure_ = std::move(watch);
}

std::optional<MemoryPressureWatch::Source> HostMediaResidency::pressureSource() const {
    std::lock_guard guard(lock_);
    if (!pressure_) return std::nullopt;
    return pressure_->source();
}

// A part that was never acquired reads as zero jobs, and asking adds no entry to the map.
HostMediaResidency::Use HostMediaResidency::use(Part part) const {
    std::lock_guard guard(lock_);
    const auto found = uses_.find(part);
    return found == uses_.end() ? Use{} : found->second;
}

bool HostMediaResidency::isLoaded(Part part) const {
    std::lock_guard guard(lock_);
    switch (part) {
        case Part::drawing:
            return drawing_.has_value();
        case Part::lance:
            return lance_.has_value();
        case Part::video:
            return !video_.empty();
    }
    return false;
}

}  // namespace moravel::media
