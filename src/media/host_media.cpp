/*
 * Answers the phone link's media requests: what this host can do, photo looks, and media jobs that
 * are started, attached to or cancelled. A look must first get a unit from the work admission,
 * while a job goes to the runner once its action plan has passed the checks here. Failures before
 * or during the submit are turned into error messages under the phone's own request id, and the
 * runner's events go back through a sink made for that channel and id. makeHostMedia wires the
 * shared services together and queues the restore of the stored jobs.
 */
#include "media/host_media.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/host_log.h"
#include "media/host_media_events.h"
#include "media/host_media_job_store.h"
#include "platform/paths.h"
#include "runtime/run_blocking.h"

namespace moravel::media {

namespace {

using wire::HostError;
using wire::HostErrorCode;

// Gives an empty string when the params are not an object, have no "prompt" or hold one that is
// not a string, so the storyboard screen still runs for such a request.
std::string prompt(const assistant::JSONValue& params) {
    if (const auto* object = params.objectValue()) {
        const auto found = object->find("prompt");
        if (found != object->end() && found->second.stringValue() != nullptr)
            return *found->second.stringValue();
    }
    return {};
}

// A start refused before the runner sees it.
class StartRefusal : public std::exception {
public:
    // This type is not a HostError, so start() logs it and sends this text through its
    // std::exception branch.
    const char* what() const noexcept override { return HostMedia::storyboardKindText; }
};

}  // namespace

HostMedia::HostMedia(Parts parts) : parts_(std::move(parts)) {}

// The line goes to exactly one place: a log function in the parts replaces the host log, it does
// not add to it.
void HostMedia::log(std::string line) const {
    if (parts_.log) {
        parts_.log(std::move(line));
    } else {
        app::hostLog(std::move(line));
    }
}

// The engine flag stands first in each &&, so the disk is read only for engines that are
// connected. "look" is the exception: it depends on no engine flag, only on a chat model with a
// projector or on the vision pack.
std::vector<std::string> HostMedia::capabilitiesOf(const HostMediaModels& models, const ConnectedEngines& engines) {
    // A pack without its engine makes nothing; it is not even checked.
    const bool sana = engines.sanaSprint && models.packDirectory(models::sanaSprintPack());
    const bool bonsai = engines.bonsai && models.packDirectory(models::bonsaiPack());
    const bool lance = engines.lance && models.lanceDirectory();
    // An installed Lance with its engine is enough for "image.edit", but it counts for "image"
    // only when the models prefer it. With Lance alone and not preferred, the list has
    // "image.edit" without "image".
    const bool lanceDraws = lance && models.prefersLance();
    // Either of the two LTX packs is enough, and the second is looked up only when the first is
    // not there.
    const bool video = engines.video && (models.packDirectory(models::ltxVideo13BPack()) ||
                                         models.packDirectory(models::ltxVideo2BPack()));
    const bool livingPhoto = engines.livingPhoto && models.packDirectory(models::depthPack());
    const bool visionPackReady =
        models.filesPresent(models.mediaRoot() / visionPack().id, visionPack().files);
    const bool looks = models.hasChatModelWithProjector() || visionPackReady;
    // Stricter than "look": a chat model with a projector does not stand in for the vision pack
    // here, and a ready chat model is needed besides.
    const bool storyboards = video && bonsai && visionPackReady && models.hasReadyChatModel();

    std::vector<std::string> list;
    if (looks) list.push_back("look");
    if (sana || bonsai || lanceDraws) list.push_back("image");
    if (video) list.push_back("video");
    if (livingPhoto) list.push_back("video.animate");
    if (lance) list.push_back("image.edit");
    if (storyboards) list.push_back("video.storyboard.v2");
    return list;
}

boost::asio::awaitable<std::vector<std::string>> HostMedia::capabilities() {
    // The closure takes its own share of the catalogue and a copy of the engine flags, so the work
    // on the pool does not read this object's members.
    auto read = [models = parts_.models, engines = parts_.engines] { return capabilitiesOf(*models, engines); };
    co_return co_await runtime::runBlocking(*parts_.compute, std::move(read));
}

boost::asio::awaitable<void> HostMedia::look(link::HostLook look, link::HostReceivedFile photo,
                                             std::shared_ptr<link::HostClientChannel> channel) {
    // Declared outside the try so that it lives in the coroutine until the awaited look has ended;
    // inside the block it would be gone before the look began.
    app::HostWorkAdmission::Unit unit;
    try {
        unit = parts_.admission->admitUnit();
    } catch (const HostError& busy) {
        // A refusal is answered under the look's request id, and the photo is not passed on.
        channel->send(busy.forRequest(look.requestId));
        co_return;
    }
    co_await parts_.looks->look(std::move(look), std::move(photo), std::move(channel));
}

boost::asio::awaitable<void> HostMedia::start(link::HostJobStart request,
                                              std::vector<link::HostReceivedFile> inputs,
                                              std::shared_ptr<link::HostClientChannel> channel) {
    // The job's own id is derived from client and phone id, so two phones that pick the same id
    // get separate jobs. The phone's id is kept beside it because messages to the phone carry that
    // one.
    HostMediaJob job;
    job.requestId = scopedJobId(channel->clientID(), request.requestId);
    job.phoneRequestId = request.requestId;
    job.clientId = channel->clientID();
    job.kind = request.kind;
    job.params = request.params;
    job.storyboard = request.storyboard;
    if (request.safety) {
        job.instruction = request.safety->instruction;
        job.startsFromPhoto = request.safety->startsFromPhoto;
    }
    for (const auto& input : inputs) job.inputs.push_back(input.file);
    job.createdAt = assistant::Date::from(std::chrono::system_clock::now());

    // A refusal here, a throw from the screen and a failed submit all end up in this pointer, so
    // the one chain of handlers below sorts them.
    std::exception_ptr failure;
    try {
        if (request.storyboard) {
            if (request.kind != HostJobKind::videoGenerate) throw StartRefusal();
            // Without a safety context the request is taken as starting from a photo.
            const bool fromPhoto = !request.safety || request.safety->startsFromPhoto;
            // The screen rejects a plan by throwing, which skips the submit. When no screen is
            // set, the plan goes on unscreened.
            if (parts_.screenStoryboard)
                parts_.screenStoryboard(*request.storyboard, prompt(request.params), fromPhoto);
        }
        co_await parts_.runner->submit(std::move(job), std::move(inputs),
                                       makeHostMediaEventSink(channel, request.requestId));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    const UUID id = request.requestId;
    try {
        std::rethrow_exception(failure);
    } catch (const HostMediaJobStoreError& error) {
        // A bad file name is the request's fault, so it is answered as a bad request and not
        // logged; the store's other errors are logged and sent as internal.
        if (error.errorCase() == HostMediaJobStoreError::Case::badName) {
            channel->send(HostError(HostErrorCode::badRequest,
                                    "Unusable file name " + wire::echoedText(error.name()) + ".", id));
            co_return;
        }
        log("media job " + id.uuidString() + " could not start: " + error.description());
        channel->send(HostError(HostErrorCode::internal, error.description(), id));
    } catch (const HostError& error) {
        // A HostError keeps its own code and only gets the request id. It has to be caught before
        // std::exception, whose branch would report it as internal if it derives from that.
        channel->send(error.forRequest(id));
    } catch (const std::exception& error) {
        log("media job " + id.uuidString() + " could not start: " + error.what());
        channel->send(HostError(HostErrorCode::internal, error.what(), id));
    } catch (...) {
        log("media job " + id.uuidString() + " could not start: unknown error");
        channel->send(HostError(HostErrorCode::internal, "unknown error", id));
    }
}

boost::asio::awaitable<void> HostMedia::attach(link::HostJobAttach request,
                                               std::shared_ptr<link::HostClientChannel> channel) {
    // Passes the phone's own id together with the client, not the scoped id that start() puts into
    // the job.
    const bool found = co_await parts_.runner->attach(request.requestId, channel->clientID(),
                                                      makeHostMediaEventSink(channel, request.requestId));
    if (!found) channel->send(HostError(HostErrorCode::badRequest, noSuchJobText, request.requestId));
}

// The looks are asked first, and the runner only when no look was cancelled. The result is false
// when neither had anything to cancel.
boost::asio::awaitable<bool> HostMedia::cancel(UUID requestId, UUID client) {
    if (parts_.looks->cancel(requestId, client)) co_return true;
    co_return co_await parts_.runner->cancel(requestId, client);
}

std::shared_ptr<HostMedia> makeHostMedia(HostMediaSetup setup) {
    auto models = std::make_shared<const HostMediaModels>(std::nullopt, setup.modelSources);
    const auto root = setup.jobsRoot.empty() ? platform::dataDirectory() / "MediaJobs" : setup.jobsRoot;
    auto store = std::make_shared<HostMediaJobStore>(root);
    // Must be read before the next statement, which moves the work into the runner.
    const auto engines = setup.work->connectedEngines();
    auto runner = HostMediaJobRunner::make(store, std::move(setup.work), *setup.activity, *setup.admission,
                                           setup.runnerEnvironment);
    // The time is taken here and carried into the restore, so the restore works with the moment of
    // set-up, however late the pool gets to it.
    auto now = setup.runnerEnvironment.clock != nullptr ? setup.runnerEnvironment.clock->date()
                                                        : std::chrono::system_clock::now();
    // The restore starts later on the pool: it must not reach a runner that is already gone.
    auto restore = [weak = std::weak_ptr<HostMediaJobRunner>(runner), now]() -> boost::asio::awaitable<void> {
        // The locked pointer keeps the runner alive until its restore has finished; if the runner
        // is already gone, nothing is restored.
        if (auto alive = weak.lock()) co_await alive->restore(now);
    };
    // Detached, so makeHostMedia returns without waiting and requests may arrive before the
    // restore is done.
    boost::asio::co_spawn(setup.runnerEnvironment.executor, std::move(restore), boost::asio::detached);
    // Read before the environment is moved into the looks on the next line.
    auto* compute = setup.looksEnvironment.compute;
    auto looks = HostPhotoLooks::make(models, *setup.activity, std::move(setup.looksEnvironment));
    HostMedia::Parts parts;
    parts.runner = std::move(runner);
    parts.looks = std::move(looks);
    parts.models = std::move(models);
    parts.engines = engines;
    parts.admission = setup.admission;
    parts.compute = compute;
    parts.screenStoryboard = std::move(setup.screenStoryboard);
    return std::make_shared<HostMedia>(std::move(parts));
}

}  // namespace moravel::media
