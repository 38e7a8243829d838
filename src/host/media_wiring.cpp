/*
 * Builds the host's picture and video service and ties its memory use to the chat engine pool's.
 * makeMediaService creates the pipeline residency, the dispatch that runs the jobs and the picture
 * classifier, and joins the residency and the classifier to the ChatRoom made earlier at start-up.
 * From then on the ChatRoom can drop both when a chat model needs memory, on an idle pass or
 * before a download is removed. In the other direction, photo questions borrow an engine from the
 * pool through a lease, and long videos ask the pool for their storyboard.
 */
#include "host/media_wiring.h"

#include <mlx/memory.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "app/host_log.h"
#include "clip/clip_picture_classifier.h"
#include "image/bonsai_media_engine.h"
#include "lance/lance_media_engine.h"
#include "longvideo/long_video_job_maker.h"
#include "longvideo/ltx_video_job_run.h"
#include "longvideo/storyboard_planning.h"
#include "longvideo/media_asks.h"
#include "videobase/video_storyboard_operations.h"
#include "media/host_media.h"
#include "media/host_media_residency.h"
#include "media/host_media_work.h"
#include "media/memory_pressure_watch.h"
#include "llm/llama_backend.h"
#include "models/image_model_asset.h"
#include "nn/row_threads.h"
#include "platform/process_memory.h"
#include "runtime/clock.h"
#include "sana/sana_media_engine.h"
#include "runtime/run_blocking.h"
#include "text/llm_chat_engine.h"
#include "video/living_photo_renderer.h"

namespace moravel::host {
namespace {

boost::asio::awaitable<media::HostPhotoLookAnswer> lookThroughLease(text::HostEngines& engines,
                                                                    media::HostChatModelLookRequest request) {
    // `work` holds `request` by reference. That holds because both live in this coroutine's frame,
    // which stays until withLease has finished.
    auto work = [&request](text::HostEngineLease& lease) -> boost::asio::awaitable<media::HostPhotoLookAnswer> {
        // The lease carries the general engine type and only LlmChatEngine offers the photo pass,
        // so any other engine ends the question with an error.
        auto* chat = dynamic_cast<text::LlmChatEngine*>(lease.engine.get());
        if (chat == nullptr) throw std::runtime_error("this chat model's engine has no photo pass");
        auto& engine = chat->engine();
        const double loadSeconds = lease.loadSeconds;
        co_return co_await runtime::runBlocking(
            *lease.compute, [&] { return media::lookWithEngine(engine, request, loadSeconds); });
    };
    // These are copies, not moves out of `request`: `work` reads the whole request later, its
    // cancellation included, after the arguments of withLease have been handed over.
    const std::string modelId = request.modelId;
    auto cancelled = request.cancelled;
    const auto phone = request.phone;
    co_return co_await engines.withLease(modelId, 0, true, work, std::move(cancelled), phone);
}

// The picture engines' custom operations and mlx's matrix products (OpenBLAS) share one thread
// budget: the chat engine's count, so that a picture job and a reply together leave two cores to
// the desktop and the network. A count the user set in OpenBLAS's own variables stands.
void setEngineThreads() {
    // A variable that is set but empty counts as unset. With OMP_NUM_THREADS=4 and the other two
    // unset, the third pass finds the value and the count below is not applied.
    for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            nn::setThreadBudget(nn::threadBudget());
            return;
        }
    // Reached only when none of the three variables has a value.
    nn::setThreadBudget(llm::inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN)));
}

#ifdef MORAVEL_HAVE_LONG_VIDEO_RUN
// The planner of a long video waits on its own thread for the engine pool's planning call, and
// hands the run's cancellation on to it.
longvideo::LongVideoServices longVideoServices(const MediaWiring& wiring) {
    // Without an engine pool `plan` stays empty and only the pipeline factory is set.
    longvideo::LongVideoServices services;
    services.makeBonsai = image::bonsaiPipelineFactory();
    if (wiring.engines)
        services.plan = [engines = wiring.engines, executor = wiring.executor](
                            longvideo::VideoJobState state, const std::function<bool()>& isCancelled) {
            // The run offers a function to poll, while the planning coroutine takes a flag; the
            // loop below carries the one over to the other.
            auto flag = std::make_shared<runtime::CancellationFlag>();
            auto planned = boost::asio::co_spawn(
                executor, longvideo::planVideoStoryboard(*engines, std::move(state), flag), boost::asio::use_future);
            // Blocks the calling thread, so this must not be a thread the executor needs for the
            // coroutine. A cancellation is noticed up to about 50 ms late, and the loop then still
            // waits until the coroutine has ended.
            while (planned.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                if (isCancelled && isCancelled()) flag->cancel();
            // An error thrown by the planning is thrown again here, on the run's thread.
            return planned.get();
        };
    return services;
}
#endif

}  // namespace

ChatRoom::ChatRoom(std::function<std::optional<std::int64_t>()> availableMemory)
    : availableMemory_(std::move(availableMemory)) {}

void ChatRoom::attach(std::shared_ptr<media::HostMediaResidency> residency) {
    std::lock_guard lock(lock_);
    residency_ = std::move(residency);
}

// Hands out a copy of the pointer so that callers release pipelines without holding `lock_`; the
// copy also keeps the residency alive if another one is attached meanwhile.
std::shared_ptr<media::HostMediaResidency> ChatRoom::residency() {
    std::lock_guard lock(lock_);
    return residency_;
}

void ChatRoom::attachClassifier(std::shared_ptr<clip::ResidentPictureClassifier> classifier) {
    std::lock_guard lock(lock_);
    classifier_ = std::move(classifier);
}

std::shared_ptr<clip::ResidentPictureClassifier> ChatRoom::classifier() {
    std::lock_guard lock(lock_);
    return classifier_;
}

void ChatRoom::makeRoom(std::int64_t bytes) {
    const auto residency = this->residency();
    if (!residency) return;
    const auto available = availableMemory_ ? availableMemory_() : platform::availableMemory();
    // For a model of 6 GB the limit is 6 + 4 = 10 GB: with 9 GB available everything unused goes,
    // with exactly 10 GB nothing does. When the available memory is unknown, nothing is released
    // either.
    if (available && *available < bytes + headroomBytes) {
        residency->releaseAll("a chat model needs the memory");
        if (const auto classifier = this->classifier()) classifier->release();
    }
}

// Asks no memory question, unlike makeRoom, and treats the two parts separately: a classifier is
// released even when no residency is attached.
void ChatRoom::releaseAll(std::string_view reason) {
    if (const auto residency = this->residency()) residency->releaseAll(reason);
    if (const auto classifier = this->classifier()) classifier->release();
}

void ChatRoom::releaseIdle(runtime::Date now) {
    if (const auto residency = this->residency()) residency->releaseIdle(now);
    // The classifier gets the residency's own idle limit, so both follow the same rule; it is
    // passed the limit alone, not `now`.
    if (const auto classifier = this->classifier())
        classifier->releaseIdle(media::HostMediaResidency::idleLimit);
}

// `room` and `files` are taken by value because the coroutine's frame must own them across the
// wait; `engines` is only referenced and has to outlive the removal.
boost::asio::awaitable<void> prepareDownloadRemoval(text::HostEngines& engines, std::shared_ptr<ChatRoom> room,
                                                    std::vector<models::DesktopModelCatalog::File> files) {
    co_await engines.unloadBeforeRemoving(std::move(files));
    if (room) room->releaseAll("removing a download");
}

media::HostChatModelLook chatModelLooks(text::HostEngines& engines) {
    return [&engines](media::HostChatModelLookRequest request) {
        return lookThroughLease(engines, std::move(request));
    };
}

std::shared_ptr<link::HostMediaHandling> makeMediaService(MediaWiring wiring) {
    setEngineThreads();
    try {
        // One read-only record of the installed models, shared by the dispatch's packs and the
        // classifier function below.
        auto models =
            std::make_shared<const media::HostMediaModels>(std::nullopt, media::HostMediaModels::Sources{});
        // Dropped video models give their buffers back to the system, not to mlx's cache.
        const auto clearArrayCache = [] { mlx::core::clear_cache(); };
        media::HostMediaResidency::Environment machine;
        machine.clearCache = clearArrayCache;
        machine.makeDrawing = sana::sanaSprintPipelineFactory();
        machine.makeLance = lance::lancePipelineFactory();
        auto residency = media::HostMediaResidency::make(std::move(machine));
        residency->watchMemoryPressure();
        // From here on the ChatRoom's calls have an effect, even while the rest of the service is
        // still being built.
        if (wiring.chatRoom) wiring.chatRoom->attach(residency);

        media::HostMediaDispatch::Environment work;
        work.packs = media::HostMediaDispatch::Packs::of(models);
        work.residency = residency;
        work.makeBonsai = image::bonsaiPipelineFactory();
        work.makeLivingPhotoRenderer = video::livingPhotoRendererFactory();
        // `wiring` is a local parameter, but its `compute` is a reference, so this is the address
        // of the caller's pool and stays valid after the return. The pool must outlive the
        // service; the same goes for the activity and admission pointers below.
        work.compute = &wiring.compute;
        work.clearArrayCache = clearArrayCache;
        // Timings of finished pictures and videos, the long-video report among them.
        work.log = [](std::string line) { app::hostLog(std::move(line)); };
        work.decode = longvideo::mediaAsk;
        work.editSize = longvideo::editSize;
        work.screenStoryboard = longvideo::screenSentStoryboard;
#ifdef MORAVEL_HAVE_LONG_VIDEO_RUN
        work.videoJobs = longvideo::longVideoJobMaker(longVideoServices(wiring));
#elif defined(MORAVEL_HAVE_LTX_VIDEO_JOB)
        work.videoJobs = longvideo::ltxVideoJobMaker();
#endif
        // The result check reads the installed picture check; without it a result has no labels.
        auto classifier = std::make_shared<clip::ResidentPictureClassifier>();
        // The ChatRoom shares ownership, so its idle passes and releases reach the same classifier
        // that the dispatch uses.
        if (wiring.chatRoom) wiring.chatRoom->attachClassifier(classifier);
        // Memory pressure drops it like the media pipelines; the watch lives with the seam.
        auto pressure = std::make_shared<media::MemoryPressureWatch>(
            [weak = std::weak_ptr<clip::ResidentPictureClassifier>(classifier)] {
                // The weak pointer keeps the watch from prolonging the classifier's life; a
                // pressure signal that comes after its end does nothing.
                if (const auto held = weak.lock()) held->release();
            });
        // `pressure` is not used in the body: capturing it keeps the watch running for as long as
        // this function exists.
        work.classifier = [models, classifier, pressure](const platform::Picture& picture) {
            // The folder is asked for at each picture, not once at start. With no folder the
            // answer is an empty set of observations, not an error, so the job's result still
            // stands.
            const auto folder = models->packDirectory(models::pictureCheckPack());
            if (!folder) return clip::ClipPictureClassifier::Observations{};
            return classifier->classify(*folder, picture);
        };

        media::HostPhotoLooks::Environment looks;
        looks.compute = &wiring.compute;
        // Moves out this one member only; the activity, admission and executor of `wiring` are
        // still read below.
        looks.chatModelLook = std::move(wiring.chatModelLook);
        media::HostMediaSetup setup{
            .activity = &wiring.activity,
            .admission = &wiring.admission,
            .work = std::make_shared<media::HostMediaDispatch>(std::move(work)),
            .runnerEnvironment = {wiring.executor, &wiring.compute, &runtime::SystemClock::shared()},
            .looksEnvironment = std::move(looks),
            .screenStoryboard = longvideo::screenSentStoryboard,
            .jobsRoot = {},
            .modelSources = {},
        };
        return media::makeHostMedia(std::move(setup));
    } catch (const std::exception& error) {
        // A failure while building costs the host its pictures and videos, not its start: the
        // caller gets a service object in either case and needs no null check.
        app::hostLog(std::string("pictures and videos are off: ") + error.what());
        return std::make_shared<link::UnsupportedMedia>();
    }
}

}  // namespace moravel::host
