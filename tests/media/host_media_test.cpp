/*
 * Checks the media service as a phone meets it: which capabilities it lists, how it answers a
 * question about a photo, and how it starts, attaches to and cancels jobs. A look asks a chat
 * model with a projector first and the picture model otherwise, and its replies land in a
 * FakeChannel. Jobs go through the runner, stored under an id made from the phone's id and its
 * request id. The fixture scripts both models and the storyboard screening, so a test chooses the
 * outcome before it sends a request. The final test runs a tiny real engine instead.
 */
#include "media/host_media.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../llm/llama_test_support.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "llm/photo_prompt.h"
#include "media_job_fixtures.h"
#include "media/host_media_work.h"
#include "media_packs.h"
#include "platform/rgb8_picture.h"
#include "support/largest_allocation.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using testing::MediaShelf;
using wire::HostError;
using wire::HostErrorCode;

// The phone's side of a connection: what the services sent.
class FakeChannel final : public link::HostClientChannel {
public:
    // Each channel draws its own random id, so two channels stand for two different phones.
    const UUID& clientID() const override { return id; }
    bool isOpen() const override { return true; }
    // Services send from pool threads while the test thread reads, hence the lock.
    void send(const wire::HostMessage& message) override {
        std::lock_guard lock(mutex);
        sent.push_back(message);
    }
    // Completes at once and records nothing, so result files leave no trace in the messages.
    boost::asio::awaitable<void> sendFile(UUID, HostFileInfo, fs::path) override { co_return; }
    std::vector<wire::HostMessage> messages() {
        std::lock_guard lock(mutex);
        // Returns a copy and keeps the list. A test that sends a second request clears the list
        // itself before comparing again.
        return sent;
    }
    UUID id = UUID::random();
    std::mutex mutex;
    std::vector<wire::HostMessage> sent;
};

using Messages = std::vector<wire::HostMessage>;

// With every engine connected, the packs and settings alone decide what is listed.
constexpr ConnectedEngines everyEngine{true, true, true, true, true};

TEST(HostMediaCapabilities, FollowWhatIsInstalled) {
    using enum MediaShelf::Pack;
    struct Case {
        const char* name;
        int packs;
        std::optional<std::string> pictureEngine;
        std::vector<std::string> list;
    };
    // The lists are compared in order. Lance alone offers editing; it adds drawing once the
    // setting names it, with spaces and capitals ignored, while a setting without the pack offers
    // nothing. A video pack alone is listed because a video may start from a picture that the
    // phone supplies. Storyboards need more: with sana, ltx2, vision and chat they are still
    // absent, and bonsai completes the set.
    const Case cases[] = {
        {"nothing", 0, {}, {}},
        {"lance alone", lance, {}, {"image.edit"}},
        {"lance chosen", lance, "  LANCE \n", {"image", "image.edit"}},
        {"lance chosen but missing", 0, "lance", {}},
        {"13B video", ltx13, {}, {"video"}},
        {"living photo", depth, {}, {"video.animate"}},
        {"vision pack", vision, {}, {"look"}},
        {"hidden chat model with projector", seeing, {}, {"look"}},
        {"no storyboards without bonsai", sana | ltx2 | vision | chat, {}, {"look", "image", "video"}},
        {"everything",
         sana | bonsai | lance | ltx2 | depth | vision | chat,
         {},
         {"look", "image", "video", "video.animate", "image.edit", "video.storyboard.v2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaShelf shelf;
        shelf.installPacks(c.packs);
        if (c.pictureEngine) shelf.settings.setString("PictureEngine", *c.pictureEngine);
        EXPECT_EQ(HostMedia::capabilitiesOf(shelf.catalogue(), everyEngine), c.list);
    }
}

TEST(HostMediaCapabilities, NeedTheEngineAsWellAsThePack) {
    using enum MediaShelf::Pack;
    MediaShelf shelf;
    // Every kind of pack is present here, so whatever is absent from a list is absent for want of
    // its engine.
    shelf.installPacks(sana | bonsai | lance | ltx13 | depth | vision | chat);
    shelf.settings.setString("PictureEngine", "lance");
    // Takes a pointer to one of the flags and returns the full set with just that one turned off.
    const auto without = [](bool ConnectedEngines::*engine) {
        auto engines = everyEngine;
        engines.*engine = false;
        return engines;
    };
    struct Case {
        const char* name;
        ConnectedEngines engines;
        std::vector<std::string> list;
    };
    // Looking depends on none of these engines and stays in every row. Without lance, drawing is
    // still listed although the setting names lance, since sana and bonsai remain. Taking away
    // video removes storyboards too, and taking away bonsai removes storyboards but not drawing.
    const Case cases[] = {
        {"no engine at all", {}, {"look"}},
        {"no lance", without(&ConnectedEngines::lance),
         {"look", "image", "video", "video.animate", "video.storyboard.v2"}},
        {"no video", without(&ConnectedEngines::video), {"look", "image", "video.animate", "image.edit"}},
        {"no living photo", without(&ConnectedEngines::livingPhoto),
         {"look", "image", "video", "image.edit", "video.storyboard.v2"}},
        {"no bonsai: no storyboards", without(&ConnectedEngines::bonsai),
         {"look", "image", "video", "video.animate", "image.edit"}},
        {"lance alone draws when chosen", {.lance = true}, {"look", "image", "image.edit"}},
        {"sana alone", {.sanaSprint = true}, {"look", "image"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostMedia::capabilitiesOf(shelf.catalogue(), c.engines), c.list);
    }
}

// A media service over a shelf of packs, a test work and a scripted photo pass.
class HostMediaTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The service shares the looks and the runner, so it is dropped first and they follow.
        // Only then are the remaining tasks brought to an end, while the clock, the pools and the
        // members their callbacks write to still exist.
        media.reset();
        earlier.clear();
        looks.reset();
        runner.reset();
        testing::letRunnerTasksEnd(clock, io, compute);
    }

    void SetUp() override {
        runner = HostMediaJobRunner::make(std::make_shared<HostMediaJobStore>(shelf.dir / "jobs"), work,
                                          activity, admission, {io.executor(), &compute, &clock});
        // Restoring is awaited here, so stored jobs are settled before a test starts its own.
        testing::await(io.executor(), runner->restore(clock.date()));
        // Made before a test installs anything; packs added to the shelf later are still found, as
        // the catalogue looks at the shelf when asked.
        models = std::make_shared<const HostMediaModels>(shelf.catalogue());
        HostPhotoLooks::Environment environment;
        environment.compute = &compute;
        environment.log = [this](std::string line) { record(std::move(line)); };
        environment.chatModelLook =
            [this](HostChatModelLookRequest request) -> boost::asio::awaitable<HostPhotoLookAnswer> {
            // The request is noted before the scripted failure is thrown, so a test can tell a
            // failed look from one that was never tried.
            chatRequests.push_back(request.modelId);
            if (chatFailure) std::rethrow_exception(chatFailure);
            co_return chatAnswer;
        };
        environment.pictureModelLook = [this](const fs::path& folder, const fs::path& file,
                                              const std::string& prompt,
                                              std::shared_ptr<const runtime::CancellationFlag> cancelled) {
            // The pass must get the vision pack's own folder and a prompt that still contains the
            // phone's question, whatever text is put around it.
            EXPECT_EQ(folder, shelf.root() / "qwen3-vl-4b-instruct-q4_k_m");
            const llm::PictureBitmap bitmap(file, 1024);  // as the real pass decodes it
            EXPECT_NE(prompt.find("what is this?"), std::string::npos);
            // While held, the pass imitates a long answer that ends only through cancellation. The
            // check after the loop turns that into the error a cancelled pass reports.
            while (holdPicture && !cancelled->isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (cancelled->isCancelled()) throw runtime::CancellationError();
            return pictureAnswer;
        };
        looks = HostPhotoLooks::make(models, activity, environment);
        HostMedia::Parts parts{
            runner, looks, models, &admission, &compute, {}, [this](std::string l) { record(l); }, everyEngine};
        // Keeps the prompt and the photo flag of each screening, then refuses if the test asked
        // for it, so the arguments can be checked in both outcomes.
        parts.screenStoryboard = [this](const wire::VideoStoryboard&, std::string_view prompt,
                                        bool fromPhoto) {
            screened.emplace_back(std::string(prompt), fromPhoto);
            if (screenRefusal) throw *screenRefusal;
        };
        media = std::make_shared<HostMedia>(parts);
        photo = {wire::HostFileInfo{"p.png", "image/png", 0, ""}, shelf.dir / "p.png"};
        const auto png = platform::RGB8Picture(8, 6, std::vector<std::uint8_t>(8 * 6 * 3, 200)).encodePNG();
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before anything reads it.
        std::ofstream(photo.url, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), png.size());
    }

    void record(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Sends one look, waits until it has ended and returns all that the channel holds, which
    // includes messages of earlier looks unless they were cleared. Every call uses the same
    // lookId, so expected messages can be built from it beforehand.
    Messages lookAt(const std::string& model, std::shared_ptr<FakeChannel> on = nullptr) {
        if (!on) on = channel;
        wire::HostLook look{lookId, model, "what is this?", photo.file};
        testing::await(io.executor(), media->look(look, photo, on));
        return on->messages();
    }
    // Builds the closing message expected for the scripted answers. Their times are in seconds and
    // the message has milliseconds: 2.0 becomes loadMs 2000, 0.5 becomes prefillMs 500 and 0.25
    // becomes decodeMs 250.
    wire::HostTextDone done(std::int64_t generated, wire::HostStopReason reason = wire::HostStopReason::eos) {
        wire::HostTextDone d;
        d.requestId = lookId;
        d.stopReason = reason;
        d.promptTokens = 30;
        d.generatedTokens = generated;
        d.prefillMs = 500;
        d.decodeMs = 250;
        d.loadMs = 2000;
        return d;
    }

    MediaShelf shelf;
    // Outlive the pools: the runner's timers and counts are given back on their threads.
    runtime::ManualClock clock;
    app::HostActivity activity;
    app::HostWorkAdmission admission;
    runtime::IoPool io{2};
    runtime::ComputePool compute{3};
    std::shared_ptr<testing::TestWork> work = std::make_shared<testing::TestWork>(compute);
    std::shared_ptr<HostMediaJobRunner> runner;
    std::shared_ptr<const HostMediaModels> models;
    std::shared_ptr<HostPhotoLooks> looks;
    std::shared_ptr<HostMedia> media;
    // Services a test made before `media`, kept until their tasks have ended.
    std::vector<std::shared_ptr<HostMedia>> earlier;
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    link::HostReceivedFile photo;
    UUID lookId = UUID::random();
    // The numbers are prompt tokens, generated tokens, then load, prefill and decode seconds. The
    // last value tells whether the token limit ended the answer.
    HostPhotoLookAnswer pictureAnswer{"A red square.", 30, 4, 2.0, 0.5, 0.25, false};
    HostPhotoLookAnswer chatAnswer{"A chat answer.", 30, 3, 2.0, 0.5, 0.25, false};
    std::exception_ptr chatFailure;
    // Atomic because the picture pass reads it on another thread.
    std::atomic<bool> holdPicture = false;
    std::vector<std::string> chatRequests;
    std::vector<std::pair<std::string, bool>> screened;
    std::optional<wire::VideoStoryboardError> screenRefusal;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(HostMediaTest, TheBuiltServiceOffersOnlyWhatItsWorkHasEnginesFor) {
    using enum MediaShelf::Pack;
    shelf.installPacks(sana | bonsai | lance | ltx13 | depth | vision);
    // The built service makes its own catalogue, whose media root is the "media" folder below this
    // setting. It has to lead to the shelf's root, or none of the packs installed above would be
    // found.
    shelf.settings.setString("ModelsDirectory", shelf.dir.path().string());  // its media root
    shelf.settings.setString("PictureEngine", "lance");
    HostMediaDispatch::Environment bonsaiOnly;
    bonsaiOnly.residency = HostMediaResidency::make({});
    // Returns no pipeline, and none is needed: having a maker is what counts as having the engine,
    // and listing capabilities does not load a model.
    bonsaiOnly.makeBonsai = [](const fs::path&) -> std::unique_ptr<BonsaiImagePipeline> { return nullptr; };
    bonsaiOnly.compute = &compute;
    // Both services see the same packs. The first can draw through bonsai though the setting names
    // lance, and lists no video for want of an engine; the second is left with looking.
    const std::pair<std::shared_ptr<HostMediaWork>, std::vector<std::string>> cases[] = {
        {std::make_shared<HostMediaDispatch>(bonsaiOnly), {"look", "image"}},
        {work, {"look"}},  // a work that names no engine
    };
    int n = 0;
    for (const auto& [made, list] : cases) {
        SCOPED_TRACE(list.size());
        HostPhotoLooks::Environment looking;
        looking.compute = &compute;
        // The previous service is set aside rather than destroyed here, as its tasks may not have
        // ended yet.
        if (media) earlier.push_back(std::move(media));
        media = makeHostMedia({.activity = &activity,
                               .admission = &admission,
                               .work = made,
                               .runnerEnvironment = {io.executor(), &compute, &clock},
                               .looksEnvironment = looking,
                               .screenStoryboard = {},
                               .jobsRoot = shelf.dir / ("jobs" + std::to_string(++n)),
                               .modelSources = shelf.sources()});
        EXPECT_EQ(testing::await(io.executor(), media->capabilities()), list);
    }
}

TEST_F(HostMediaTest, LookWithoutAnyModelIsNotSetUp) {
    EXPECT_EQ(
        lookAt("moravel-speed"),
        Messages{HostError(HostErrorCode::modelMissing, "Seeing photos is not set up on this Mac.", lookId)});
    // A refused look must leave no entry in the activity and no count in the admission, or the
    // host would go on seeming busy.
    EXPECT_TRUE(activity.snapshot().jobs.empty());
    EXPECT_EQ(admission.work(), 0);
}

TEST_F(HostMediaTest, VisionPackAnswersAsOneDeltaAndDone) {
    shelf.install(visionPack());
    // The requested chat model is ready but has no projector, so the picture model answers in its
    // place.
    shelf.chatModels = {shelf.chatModel("plain", false, true)};
    EXPECT_EQ(lookAt("plain"), (Messages{wire::HostTextDelta{lookId, "A red square."}, done(4)}));
    EXPECT_TRUE(chatRequests.empty()) << "no projector, no chat-model look";
    EXPECT_TRUE(lines.empty());
    // The activity names the model the phone asked for, not the picture model that did the
    // looking.
    EXPECT_EQ(activity.snapshot().lastModel, "plain");
    EXPECT_FALSE(activity.snapshot().lastReply) << "a look never becomes the last reply";
}

TEST_F(HostMediaTest, EmptyAnswerSendsOnlyDoneAndTokenLimitSaysLength) {
    shelf.install(visionPack());
    // An empty text sends no delta, so the closing message stands alone. The final true marks the
    // token limit, which turns the stop reason from eos into length.
    pictureAnswer = {"", 30, 0, 2.0, 0.5, 0.25, true};
    EXPECT_EQ(lookAt("x"), (Messages{done(0, wire::HostStopReason::length)}));
}

TEST_F(HostMediaTest, ChatModelWithProjectorAnswersAndFallsBackWhenItFails) {
    shelf.install(visionPack());
    shelf.chatModels = {shelf.chatModel("seeing", false, true, "mmproj.gguf")};
    EXPECT_EQ(lookAt("seeing"), (Messages{wire::HostTextDelta{lookId, "A chat answer."}, done(3)}));
    EXPECT_EQ(chatRequests, std::vector<std::string>{"seeing"});

    channel->sent.clear();
    // The failure comes before any text was sent, so the phone gets the picture model's answer as
    // if it were the first attempt; only the log tells of the change.
    chatFailure = std::make_exception_ptr(
        HostError(HostErrorCode::modelMissing, "seeing is not available on this Mac."));
    EXPECT_EQ(lookAt("seeing"), (Messages{wire::HostTextDelta{lookId, "A red square."}, done(4)}));
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "chat-model look failed, the picture model looks: seeing is not available on this Mac."});
}

TEST_F(HostMediaTest, CancelledChatModelLookDoesNotFallBack) {
    shelf.install(visionPack());
    shelf.chatModels = {shelf.chatModel("seeing", false, true, "mmproj.gguf")};
    // The vision pack is installed, so falling back would be possible. A cancellation must still
    // end the look, without a second attempt and without being logged as a failure.
    chatFailure = std::make_exception_ptr(runtime::CancellationError());
    EXPECT_EQ(lookAt("seeing"), (Messages{wire::HostTextDone::cancelled(lookId)}));
    EXPECT_TRUE(lines.empty());
}

// A look keeps only the photo's file name; a file over the byte limit is refused with the
// photo's sentence and never read into memory.
TEST_F(HostMediaTest, OversizedPhotoIsRefusedUnread) {
    shelf.install(visionPack());
    // Only the file on disk grows, to 2,147,483,648 bytes; the description sent with the look
    // stays as it was. The refusal therefore has to come from the file's actual size.
    std::filesystem::resize_file(photo.url, std::uintmax_t{2} << 30);  // sparse, after the PNG's bytes
    // Resets the record so that just the look's own allocations are measured. Reading the photo
    // would need 2 GiB at once, far over the 16 MiB allowed below.
    moravel::testing::resetLargestAllocation();
    EXPECT_EQ(lookAt("x"),
              Messages{HostError(HostErrorCode::internal, "The photo is too large to look at.", lookId)});
    EXPECT_LT(moravel::testing::largestAllocation(), std::size_t{16} << 20);
}

TEST_F(HostMediaTest, UnreadablePhotoAndBusyAdmission) {
    fs::remove(photo.url);
    // No vision pack is installed either, yet the answer speaks of the photo: the file is checked
    // before the models are.
    EXPECT_EQ(lookAt("x"), Messages{HostError(HostErrorCode::badRequest, "Unreadable photo.", lookId)});
    EXPECT_TRUE(activity.snapshot().jobs.empty());

    channel->sent.clear();
    // The photo is still missing, but the phone is told that the Mac is busy, so admission comes
    // first of all. A look that was let in here would run while the downloads are being changed.
    ASSERT_TRUE(admission.beginMaintenance());
    EXPECT_EQ(lookAt("x"),
              Messages{HostError(HostErrorCode::busy,
                                 "This Mac is updating its downloads. Try again when it finishes.", lookId)});
    admission.endMaintenance();
}

TEST_F(HostMediaTest, CancelStopsOnlyTheSendersLook) {
    shelf.install(visionPack());
    // Keeps the picture pass running, so the look can end in no other way than by the right
    // cancel.
    holdPicture = true;
    auto running = boost::asio::co_spawn(
        io.executor(), media->look(wire::HostLook{lookId, "x", "what is this?", photo.file}, photo, channel),
        boost::asio::use_future);
    while (activity.snapshot().jobs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(admission.work(), 1);
    const auto other = UUID::random();
    // The request id is right but belongs to another phone, and next the phone is right but the id
    // unknown. Both must return false and leave the look running; the pair has to match.
    EXPECT_FALSE(testing::await(io.executor(), media->cancel(lookId, other)));
    EXPECT_FALSE(testing::await(io.executor(), media->cancel(UUID::random(), channel->id)));
    EXPECT_TRUE(testing::await(io.executor(), media->cancel(lookId, channel->id)));
    // Waits for the look to end, so the closing message has been sent and the activity and
    // admission counts given back before they are checked.
    running.get();
    EXPECT_EQ(channel->messages(), (Messages{wire::HostTextDone::cancelled(lookId)}));
    EXPECT_TRUE(activity.snapshot().jobs.empty());
    EXPECT_EQ(admission.work(), 0);
}

TEST_F(HostMediaTest, StartRefusals) {
    wire::HostJobStart animate;
    animate.requestId = UUID::random();
    animate.kind = HostJobKind::videoAnimate;
    animate.params = assistant::JSONValue::object();
    // Only a video that is being generated may carry a storyboard. Animating a photo is a
    // different kind of job, so this one is turned down before it is stored.
    animate.storyboard = wire::VideoStoryboard{};
    testing::await(io.executor(), media->start(animate, {}, channel));
    EXPECT_EQ(channel->messages(),
              Messages{HostError(HostErrorCode::internal, "Only videos accept an action plan.",
                                 animate.requestId)});
    EXPECT_EQ(lines, std::vector<std::string>{"media job " + animate.requestId.uuidString() +
                                              " could not start: Only videos accept an action plan."});
    // Jobs are looked up by the phone's id together with its request id. Finding none shows that
    // the refusal left nothing behind to be restored later.
    EXPECT_FALSE(testing::await(io.executor(), runner->job(scopedJobId(channel->id, animate.requestId))));

    channel->sent.clear();
    wire::HostJobStart edit;
    edit.requestId = UUID::random();
    edit.kind = HostJobKind::imageEdit;
    edit.params = assistant::JSONValue::object();
    // The path leads to a valid picture, so the space in the announced name is all that can be
    // wrong with it.
    const link::HostReceivedFile spaced{wire::HostFileInfo{"my photo.png", "image/png", 0, ""}, photo.url};
    edit.inputs = {spaced.file};
    testing::await(io.executor(), media->start(edit, {spaced}, channel));
    EXPECT_EQ(channel->messages(), Messages{HostError(HostErrorCode::badRequest,
                                                      "Unusable file name my photo.png.", edit.requestId)});
    EXPECT_FALSE(testing::await(io.executor(), runner->job(scopedJobId(channel->id, edit.requestId))));
}

TEST_F(HostMediaTest, StoryboardIsScreenedAsFromAPhotoWithoutSafetyContext) {
    wire::HostJobStart video;
    video.requestId = UUID::random();
    video.kind = HostJobKind::videoGenerate;
    video.params = assistant::JSONValue::parse(R"({"prompt":"a boat"})");
    video.storyboard = wire::VideoStoryboard{};
    testing::await(io.executor(), media->start(video, {}, channel));
    // Without safety details the screening takes the stricter view and is told that the video
    // starts from a photo. The stored job is not altered by that assumption: below,
    // startsFromPhoto is still false.
    EXPECT_EQ(screened, (std::vector<std::pair<std::string, bool>>{{"a boat", true}}));
    const auto stored = testing::await(io.executor(), runner->job(scopedJobId(channel->id, video.requestId)));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->startsFromPhoto);
    EXPECT_EQ(stored->clientId, channel->id);
    work->release(scopedJobId(channel->id, video.requestId));
}

TEST_F(HostMediaTest, UnsafeStoryboardIsRefusedForItsRequestAndStoresNoJob) {
    screenRefusal =
        wire::VideoStoryboardError::unsafeContent(wire::VideoStoryboardError::Concern::realPerson);
    wire::HostJobStart video;
    video.requestId = UUID::random();
    video.kind = HostJobKind::videoGenerate;
    video.params = assistant::JSONValue::parse(R"({"prompt":"she swims"})");
    video.safety = wire::HostJobSafety{std::nullopt, true};
    video.storyboard = wire::VideoStoryboard{};
    testing::await(io.executor(), media->start(video, {}, channel));
    const std::string sentence =
        "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made.";
    EXPECT_EQ(screened, (std::vector<std::pair<std::string, bool>>{{"she swims", true}}));
    // The screening's error carries no request id, so the service wraps its sentence in a
    // HostError that does. The log line gives the same sentence with the job's id.
    EXPECT_EQ(channel->messages(), Messages{HostError(HostErrorCode::internal, sentence, video.requestId)});
    EXPECT_EQ(lines, std::vector<std::string>{"media job " + video.requestId.uuidString() +
                                              " could not start: " + sentence});
    EXPECT_FALSE(testing::await(io.executor(), runner->job(scopedJobId(channel->id, video.requestId))));
}

TEST_F(HostMediaTest, AttachOnlyToTheSendersJob) {
    wire::HostJobStart draw;
    draw.requestId = UUID::random();
    draw.kind = HostJobKind::imageGenerate;
    draw.params = assistant::JSONValue::object();
    testing::await(io.executor(), media->start(draw, {}, channel));
    ASSERT_TRUE(testing::await(io.executor(), runner->job(scopedJobId(channel->id, draw.requestId))));

    auto stranger = std::make_shared<FakeChannel>();
    // The stranger uses a valid request id, but the lookup is made under its own phone id and
    // finds no job. Cancelling fails for it in the same way, while the owner still succeeds.
    testing::await(io.executor(), media->attach(wire::HostJobAttach{draw.requestId}, stranger));
    EXPECT_EQ(stranger->messages(),
              Messages{HostError(HostErrorCode::badRequest, "This Mac has no such job.", draw.requestId)});
    EXPECT_FALSE(testing::await(io.executor(), media->cancel(draw.requestId, stranger->id)));
    EXPECT_TRUE(testing::await(io.executor(), media->cancel(draw.requestId, channel->id)));
}

TEST_F(HostMediaTest, TwoPhonesMayGiveTheirJobsTheSameId) {
    wire::HostJobStart draw;
    draw.requestId = UUID::random();
    draw.kind = HostJobKind::imageGenerate;
    draw.params = assistant::JSONValue::object();
    auto other = std::make_shared<FakeChannel>();
    testing::await(io.executor(), media->start(draw, {}, channel));
    testing::await(io.executor(), media->start(draw, {}, other));
    // The text after << is evaluated only when the check fails, that is, when there is an error to
    // point to, so the null case is never dereferenced.
    for (const auto& message : other->messages())
        EXPECT_EQ(message.get<HostError>(), nullptr) << message.get<HostError>()->message;
    const auto mine = testing::await(io.executor(), runner->job(scopedJobId(channel->id, draw.requestId)));
    const auto theirs = testing::await(io.executor(), runner->job(scopedJobId(other->id, draw.requestId)));
    ASSERT_TRUE(mine);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(mine->clientId, channel->id);
    EXPECT_EQ(theirs->clientId, other->id);
    // The stored id contains the phone's id as well; phoneId gives back the plain request id, the
    // only one the phone knows.
    EXPECT_EQ(theirs->phoneId(), draw.requestId);

    // Each phone reaches its own job under the id it gave, and only that one.
    EXPECT_TRUE(testing::await(io.executor(), media->cancel(draw.requestId, other->id)));
    const auto done = [](const Messages& messages) {
        return std::any_of(messages.begin(), messages.end(),
                           [](const wire::HostMessage& m) { return m.get<wire::HostJobDone>() != nullptr; });
    };
    // Cancel returns before the job has finished, so this waits for its closing message, up to
    // 5000 times 2 ms or about 10 seconds.
    for (int i = 0; i < 5000 && !done(other->messages()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // One copy serves all the checks below, so a message arriving meanwhile cannot make them
    // disagree.
    const auto otherSent = other->messages();
    ASSERT_TRUE(done(otherSent));
    for (const auto& message : otherSent) {
        ASSERT_TRUE(message.get<wire::HostJobDone>() || message.get<wire::HostJobProgress>());
        if (const auto* end = message.get<wire::HostJobDone>()) {
            // The phone must see its own request id here; it could not match the stored, scoped id
            // to its request.
            EXPECT_EQ(end->requestId, draw.requestId);
            EXPECT_FALSE(end->ok);
        }
    }
    // The first phone's job has the same request id and must be untouched by the other's cancel:
    // not finished, and no closing message sent.
    EXPECT_FALSE(testing::await(io.executor(), runner->job(scopedJobId(channel->id, draw.requestId)))->isFinished());
    EXPECT_FALSE(done(channel->messages()));
    EXPECT_TRUE(testing::await(io.executor(), media->cancel(draw.requestId, channel->id)));
}

}  // namespace
}  // namespace moravel::media

namespace moravel::media {
namespace {

TEST(LookWithEngine, AnswersWithTheLeasedEngineAndCountsTheLeasesLoadTime) {
    fixtures::quietLlamaLog();
    moravel::testing::TempDir dir;
    // The script continues "A" with " cat", which gives the two tokens and the text "A cat"
    // expected below.
    const auto scripted = fixtures::writeScriptedQwen2(dir / "chat.gguf", {{"A", " cat"}});
    // The argument rounds the vocabulary size up to a multiple of 32, so 100 would give 128 and 96
    // would stay 96.
    fixtures::writeTinyMlpProjector(dir / "mmproj.gguf",
                                    static_cast<int>((scripted.vocabularySize + 31) / 32 * 32));
    llm::LLMEngine engine(std::make_shared<llm::LongJobPauseGate>(), llm::testing::chatmlDialects(),
                          llm::testing::smallProfile());
    engine.load({dir / "chat.gguf", {}}, 4096);  // room for the photo question prompt
    const auto picture = fixtures::makeTestPicture(48, 40);
    const auto png = platform::RGB8Picture(picture.width, picture.height, picture.pixels).encodePNG();
    std::ofstream(dir / "photo.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The request keeps a pointer to this same flag, so setting it later also cancels the second
    // look made with that request.
    const auto cancelled = std::make_shared<runtime::CancellationFlag>();
    const HostChatModelLookRequest request{
        "chat", dir / "photo.png", llm::photoQuestionPrompt("what is this?"), dir / "mmproj.gguf", cancelled};

    // The 3.5 seconds stand for the time the lease spent loading. The answer must include them,
    // and the look may add time of its own, so the check is for at least that much.
    const auto answer = lookWithEngine(engine, request, 3.5);
    EXPECT_EQ(answer.text, "A cat");
    EXPECT_EQ(answer.generatedTokens, 2);
    EXPECT_GE(answer.loadSeconds, 3.5);
    EXPECT_FALSE(engine.running());

    cancelled->cancel();
    EXPECT_THROW(lookWithEngine(engine, request, 0), runtime::CancellationError);
    // A cancelled look must leave the engine idle just as a finished one does, or the next user of
    // the lease would find it still running.
    EXPECT_FALSE(engine.running());
}

}  // namespace
}  // namespace moravel::media
