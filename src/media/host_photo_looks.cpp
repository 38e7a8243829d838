/*
 * Answers a question about a photo that a connected client has sent, and returns the answer over
 * that client's channel. A look first checks that the photo file is readable, then registers
 * itself with the host activity and in a lock-guarded table of running looks, where a cancel
 * request finds its flag. The answer comes from the chat model when it has a projector file, and
 * otherwise, or when that attempt fails, from the separate vision pack. File checks and the vision
 * pack's pass go through the compute pool. Errors are held until the table entry and the activity
 * job are closed, and only then does the client get its result, cancellation or error.
 */
#include "media/host_photo_looks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/host_log.h"
#include "llm/photo_prompt.h"
#include "llm/vision_language_model.h"
#include "llm/vision_model_asset.h"
#include "media/media_tool_failure.h"
#include "runtime/run_blocking.h"

namespace moravel::media {

namespace {

namespace fs = std::filesystem;
using wire::HostError;
using wire::HostErrorCode;

// The photo stays in its file until a model takes it: a look may wait long for its engine,
// and many may wait at once.
bool photoReadable(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link
    // counts as unreadable.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat status {};
    // Asks the open descriptor, not the path, so the type belongs to the very file that was
    // opened; a directory opens read-only too but is turned down here.
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    return regular;
}

}  // namespace

std::shared_ptr<HostPhotoLooks> HostPhotoLooks::make(std::shared_ptr<const HostMediaModels> models,
                                                     app::HostActivity& activity, Environment environment) {
    return std::shared_ptr<HostPhotoLooks>(
        new HostPhotoLooks(std::move(models), activity, std::move(environment)));
}

HostPhotoLooks::HostPhotoLooks(std::shared_ptr<const HostMediaModels> models, app::HostActivity& activity,
                               Environment environment)
    : models_(std::move(models)), activity_(activity), environment_(std::move(environment)) {
    // Only this hook gets a default. An empty chatModelLook stays empty and means that every look
    // goes to the vision pack.
    if (!environment_.pictureModelLook) environment_.pictureModelLook = &HostPhotoLooks::runVisionPack;
}

void HostPhotoLooks::log(std::string line) const {
    if (environment_.log) {
        environment_.log(std::move(line));
    } else {
        app::hostLog(std::move(line));
    }
}

boost::asio::awaitable<void> HostPhotoLooks::look(link::HostLook look, link::HostReceivedFile photo,
                                                  std::shared_ptr<link::HostClientChannel> channel) {
    const UUID id = look.requestId;
    auto check = [url = photo.url] { return photoReadable(url); };
    // An unreadable photo is refused before the job is registered, so this early return has
    // nothing to undo.
    if (!co_await runtime::runBlocking(*environment_.compute, std::move(check))) {
        channel->send(HostError(HostErrorCode::badRequest, unreadableText, id));
        co_return;
    }

    app::HostActivity::Job job;
    job.id = id;
    job.phone = channel->clientID();
    job.work = app::HostActivity::Work::photo;
    job.model = look.modelId;
    job.started = std::chrono::system_clock::now();
    activity_.startJob(job);

    auto cancelled = std::make_shared<runtime::CancellationFlag>();
    {
        std::lock_guard guard(lock_);
        // Assignment replaces an entry already under this id, so from then on a cancel reaches
        // only the newer look.
        running_[id] = Running{channel->clientID(), cancelled};
    }
    std::optional<HostPhotoLookAnswer> answered;
    std::exception_ptr failure;
    try {
        answered = co_await answer(look, photo.url, channel->clientID(), cancelled);
    } catch (...) {
        // Kept rather than handled here, so that the entry is removed and the job finished on
        // success and failure alike.
        failure = std::current_exception();
    }
    {
        // A second look under the same id may have taken the entry; leave that one alone.
        std::lock_guard guard(lock_);
        const auto found = running_.find(id);
        if (found != running_.end() && found->second.cancelled == cancelled) running_.erase(found);
    }
    activity_.finishJob(id, std::nullopt);

    // A finished answer wins over a late cancel: the flag is consulted only when no answer came
    // back.
    if (answered) {
        // An empty answer sends no delta, just the closing message with its counts.
        if (!answered->text.empty()) channel->send(wire::HostTextDelta{id, answered->text});
        wire::HostTextDone done;
        done.requestId = id;
        done.stopReason =
            answered->endedAtTokenLimit ? wire::HostStopReason::length : wire::HostStopReason::eos;
        done.promptTokens = answered->promptTokens;
        done.generatedTokens = answered->generatedTokens;
        // The engines report seconds and the message carries milliseconds: 1.5 becomes 1500.
        done.prefillMs = answered->promptSeconds * 1000;
        done.decodeMs = answered->generationSeconds * 1000;
        done.loadMs = answered->loadSeconds * 1000;
        channel->send(done);
        co_return;
    }
    // Once the flag is set, any failure is reported as a cancellation, even if the engine stopped
    // with a different error.
    if (runtime::isCancellation(failure) || cancelled->isCancelled()) {
        channel->send(wire::HostTextDone::cancelled(id));
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const HostError& error) {
        channel->send(error.forRequest(id));
    } catch (...) {
        channel->send(HostError(HostErrorCode::internal, failureText(failure), id));
    }
}

// Sets the flag and leaves the entry for look() to remove. Returns false for an unknown id and
// also for a look that belongs to another client, so one client can't stop another's.
bool HostPhotoLooks::cancel(const UUID& requestId, const UUID& client) {
    std::lock_guard guard(lock_);
    const auto found = running_.find(requestId);
    if (found == running_.end() || found->second.client != client) return false;
    found->second.cancelled->cancel();
    return true;
}

boost::asio::awaitable<HostPhotoLookAnswer> HostPhotoLooks::answer(
    link::HostLook look, fs::path photo, UUID phone, std::shared_ptr<runtime::CancellationFlag> cancelled) {
    std::string prompt = llm::photoQuestionPrompt(look.question);
    const auto models = models_;
    std::optional<fs::path> projector;
    // Without the hook the projector isn't looked up, and the empty optional leads straight to the
    // vision pack.
    if (environment_.chatModelLook) {
        auto find = [models, id = look.modelId] { return models->projectorFile(id); };
        projector = co_await runtime::runBlocking(*environment_.compute, std::move(find));
    }
    if (projector) {
        std::exception_ptr failure;
        try {
            // Photo and prompt are copied into the request because the fallback below still needs
            // both.
            HostChatModelLookRequest request{look.modelId, photo, prompt, *projector, cancelled, phone};
            co_return co_await environment_.chatModelLook(std::move(request));
        } catch (...) {
            // A coroutine can't co_await inside a catch handler, so the error is stored and the
            // fallback runs after the block.
            failure = std::current_exception();
        }
        // Must come before the fallback, or a cancelled look would start over on the second model.
        if (runtime::isCancellation(failure) || cancelled->isCancelled()) throw runtime::CancellationError();
        log(fallbackLine + failureText(failure));
    }
    co_return co_await pictureModelLook(look.requestId, std::move(photo), std::move(prompt), cancelled);
}

boost::asio::awaitable<HostPhotoLookAnswer> HostPhotoLooks::pictureModelLook(
    const UUID& requestId, fs::path photo, std::string prompt,
    std::shared_ptr<runtime::CancellationFlag> cancelled) {
    const auto models = models_;
    const auto folder = models->mediaRoot() / visionPack().id;
    // The lambda holds its own shared pointer to the models, which keeps them alive while the
    // check runs on the pool.
    auto check = [models, folder] { return models->filesPresent(folder, visionPack().files); };
    const bool present = co_await runtime::runBlocking(*environment_.compute, std::move(check));
    // Reaches the client through the HostError branch of look(), with its own code instead of the
    // internal one.
    if (!present) throw HostError(HostErrorCode::modelMissing, notSetUpText, requestId);
    auto pass = [pass = environment_.pictureModelLook, folder, photo = std::move(photo),
                 prompt = std::move(prompt), cancelled] { return pass(folder, photo, prompt, cancelled); };
    co_return co_await runtime::runBlocking(*environment_.compute, std::move(pass));
}

// Runs the look on an engine the caller already holds. The caller's own loading time is added to
// the engine's, so 2.0 s for the lease and 0.5 s in the engine are reported as 2.5 s.
HostPhotoLookAnswer lookWithEngine(llm::LLMEngine& engine, const HostChatModelLookRequest& request,
                                   double leaseLoadSeconds) {
    const llm::PictureBitmap bitmap(request.photo, llm::VisionModelAsset::standard().maximumImageEdge);
    const auto output =
        engine.describePhoto(bitmap, request.prompt, request.projectorFile, request.cancelled.get());
    return {output.text,
            output.promptTokens,
            output.generatedTokens,
            output.loadSeconds + leaseLoadSeconds,
            output.promptSeconds,
            output.generationSeconds,
            output.endedAtTokenLimit};
}

// The default picture model look. The model is a local object, built for this one look and
// released on return, so nothing stays loaded between looks.
HostPhotoLookAnswer HostPhotoLooks::runVisionPack(
    const fs::path& packFolder, const fs::path& photo, const std::string& prompt,
    std::shared_ptr<const runtime::CancellationFlag> cancelled) {
    const auto& asset = llm::VisionModelAsset::standard();
    const llm::PictureBitmap bitmap(photo, asset.maximumImageEdge);
    // Adapts the look's flag to the model's own cancellation type; the callback reads the flag at
    // each call, so a cancel that arrives after this point is still seen.
    auto cancellation =
        std::make_shared<llm::PictureModelCancellation>([cancelled] { return cancelled->isCancelled(); });
    llm::VisionLanguageModel model(packFolder / asset.modelPath, packFolder / asset.projectorPath,
                                   asset.contextSize, asset.imageMaxTokens, cancellation);
    const auto output =
        model.generate(prompt, bitmap.width, bitmap.height, bitmap.rgb, asset.maximumOutputTokens, asset);
    return {output.text,          output.promptTokens,      output.generatedTokens,  output.loadSeconds,
            output.promptSeconds, output.generationSeconds, output.endedAtTokenLimit};
}

}  // namespace moravel::media
