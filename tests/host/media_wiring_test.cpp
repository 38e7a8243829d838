/*
 * Checks how the host lets go of memory and files, and what it refuses before a job starts. The
 * chat room is given a memory reading and told how much a model needs, and it then keeps or drops
 * the media pipelines and the picture classifier attached to it. Removing a download builds on
 * that: the engines using the file are unloaded first and the room is emptied after, so a failed
 * unload leaves the media loaded. The last test sends storyboards through the media service and
 * reads its answers from a recording channel. Fakes stand in for the engines and pipelines, while
 * the classifier loads a small model from the fixtures.
 */
#include "host/media_wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "clip/clip_picture_classifier.h"
#include "link/host_client_channel.h"
#include "support/temp_dir.h"
#include "text/text_fakes.h"

namespace moravel::host {
namespace {

namespace fs = std::filesystem;
using Part = media::HostMediaResidency::Part;

// Holds nothing and frees nothing, so whether it counts as loaded is purely the residency's own
// bookkeeping.
class HeldPipeline final : public media::HostResidentPipeline {
public:
    void release() noexcept override {}
};

// The rule has a sharp edge: free memory equal to the model plus the headroom is enough, and one
// byte less is not.
TEST(ChatRoom, GivesTheMediaPipelinesBackOnlyWhenTheChatModelWouldNotFit) {
    constexpr std::int64_t model = 5'000'000'000;
    struct Row {
        std::optional<std::int64_t> available;
        bool released;
    };
    // The first two rows stand on either side of that edge, a single byte apart, so a comparison
    // that was off by one would fail one of them.
    for (const auto& row : std::vector<Row>{
             {model + ChatRoom::headroomBytes - 1, true},
             {model + ChatRoom::headroomBytes, false},
             {std::nullopt, false},  // memory that cannot be read is not a reason to drop work
         }) {
        std::vector<std::string> lines;
        media::HostMediaResidency::Environment environment;
        environment.makeDrawing = [](const fs::path&) { return std::make_shared<HeldPipeline>(); };
        // The residency's own reading is 64 GB in each row, while the row's value reaches just the
        // room. A release can therefore be traced to the room's decision and not to the residency
        // being short.
        environment.availableMemory = [] { return std::optional<std::int64_t>(64'000'000'000); };
        // The lines are collected through a reference, so the vector has to outlive the residency.
        // It is declared first and is therefore destroyed last.
        environment.log = [&lines](std::string line) { lines.push_back(std::move(line)); };
        auto residency = media::HostMediaResidency::make(std::move(environment));
        // Asking for the pipeline is what loads it. The assertion after it makes sure there is
        // something to give back, or a row that expects a release would prove nothing.
        residency->drawingPipeline("/packs/sana");
        ASSERT_TRUE(residency->isLoaded(Part::drawing));

        // The memory is read through a function, so the room can ask again each time instead of
        // keeping a figure from when it was made.
        ChatRoom room([&] { return row.available; });
        room.makeRoom(model);  // before the residency exists: nothing to give back
        room.attach(residency);
        room.makeRoom(model);
        EXPECT_EQ(residency->isLoaded(Part::drawing), !row.released);
        // The whole list is compared, so a release has to be logged exactly once with its reason,
        // and a row that keeps the pipeline must log nothing at all.
        EXPECT_EQ(lines, row.released ? std::vector<std::string>{"released the drawing models (a chat model needs "
                                                                 "the memory)"}
                                      : std::vector<std::string>{});
    }
}

TEST(ChatRoom, TheResultChecksClassifierGoesWithTheMediaPipelines) {
    // A plain grey picture of 32 × 32 pixels with three bytes each, 3072 in all. What the
    // classifier says about it does not matter, just that it had to load to answer.
    const platform::Picture grey{32, 32, false, std::vector<std::uint8_t>(32 * 32 * 3, 128)};
    const fs::path folder = fs::path(MORAVEL_CLIP_FIXTURES) / "tiny-clip";
    auto classifier = std::make_shared<clip::ResidentPictureClassifier>();
    // Changed in the middle of the test. The room's function refers to this variable, so the next
    // makeRoom sees the new value.
    std::optional<std::int64_t> available = 64'000'000'000;
    ChatRoom room([&] { return available; });
    room.attach(media::HostMediaResidency::make({}));
    room.attachClassifier(classifier);

    // Loading happens on first use, so this call is what makes the classifier resident.
    classifier->classify(folder, grey);
    room.releaseIdle(runtime::Date{});  // just used: kept
    EXPECT_TRUE(classifier->loaded());
    room.makeRoom(5'000'000'000);  // room enough: kept
    EXPECT_TRUE(classifier->loaded());
    // Now 1 GB is free for a model of 5 GB, too little even before any headroom is added.
    available = 1'000'000'000;
    room.makeRoom(5'000'000'000);
    EXPECT_FALSE(classifier->loaded());

    // A classifier that was dropped loads again when it is next asked. This second load is needed
    // to see that releaseAll drops it too, whatever the memory reading.
    classifier->classify(folder, grey);
    room.releaseAll("removing a download");
    EXPECT_FALSE(classifier->loaded());
}

// The fake engine, whose unload can be made to fail.
class UnloadingEngine final : public text::ChatEngine {
public:
    // Open to the tests, which read the number of unloads from its log.
    text::testing::FakeEngine inner;
    // Atomic because the test thread sets it while the unload may run on a pool thread.
    std::atomic<bool> unloadFails = false;

    void attachCheckpointStore() override { inner.attachCheckpointStore(); }
    std::optional<models::ModelLoadTarget> loadedTarget() const override { return inner.loadedTarget(); }
    std::int64_t contextSize() const override { return inner.contextSize(); }
    void load(const models::ModelLoadTarget& target, std::int64_t contextSize,
              const runtime::CancellationFlag* task) override {
        inner.load(target, contextSize, task);
    }
    void unload() override {
        // Thrown before the inner engine is reached, so a failed unload is not counted and the
        // model stays loaded, as the third row below expects.
        if (unloadFails) throw std::runtime_error("the engine would not let go");
        inner.unload();
    }
    void forgetConversation(const platform::UUID& id) override { inner.forgetConversation(id); }
    assistant::GenerationMetrics respond(const assistant::InferenceRequest& request, bool force,
                                         const PieceHandler& onPiece, const runtime::CancellationFlag* task) override {
        return inner.respond(request, force, onPiece, task);
    }
    std::int64_t countPromptTokens(const assistant::InferenceRequest& request) override {
        return inner.countPromptTokens(request);
    }
};

// Each row builds its own pools, board, engine and residency, so the counts start at zero and one
// row's unload cannot show up in the next.
TEST(PrepareDownloadRemoval, UnloadsTheEnginesUsingTheFilesThenTheUnusedMediaPipelines) {
    struct Row {
        const char* name;
        std::string removedFile;
        bool unloadFails;
        int unloads;
        bool mediaReleased;
    };
    // The rows differ in the file removed and in whether the unload fails. The middle one shows
    // that a package the engine does not use leaves the engine alone, although the media pipelines
    // still go.
    for (const auto& row : std::vector<Row>{
             {"the model's own file", "quick.gguf", false, 1, true},
             {"another package's file: the model stays, media still goes", "other.gguf", false, 0, true},
             {"an unload that fails stops the removal and keeps media", "quick.gguf", true, 0, false},
         }) {
        SCOPED_TRACE(row.name);
        moravel::testing::TempDir dir{"removal"};
        runtime::IoPool io{2};
        runtime::ComputePool compute{2};
        app::HostActivity board;
        // Shared, so the test can still set the failure and read the counts after handing the same
        // engine to the host's engines through the factory below.
        auto engine = std::make_shared<UnloadingEngine>();
        text::HostEngines engines{
            board, {}, {},
            text::HostEngines::Environment{
                compute, [engine](const std::string&, const fs::path&) { return engine; }, dir.path() / "kv"}};
        models::HostModel model;
        model.spec.id = "quick";
        // The name that the first and third rows remove. No file of this name is needed, since the
        // fake engine stands in for loading it.
        model.spec.filename = "quick.gguf";
        model.spec.bytes = 1000;
        model.weights = "/models/quick.gguf";
        model.ready = true;
        engines.setModels({model});
        // One reply's lease leaves the engine loaded.
        text::testing::runOn(io.executor(),
                             engines.withLease("quick", 4096, true,
                                               [](text::HostEngineLease&) -> boost::asio::awaitable<int> { co_return 0; }));
        // Without a loaded engine the expected count of zero unloads would hold for the wrong
        // reason.
        ASSERT_TRUE(engine->loadedTarget());

        std::vector<std::string> lines;
        media::HostMediaResidency::Environment environment;
        environment.makeDrawing = [](const fs::path&) { return std::make_shared<HeldPipeline>(); };
        environment.log = [&lines](std::string line) { lines.push_back(std::move(line)); };
        auto residency = media::HostMediaResidency::make(std::move(environment));
        residency->drawingPipeline("/packs/sana");
        // Made without a memory reading of the test's own, since a removal has to release the
        // media because of the files and not because memory is short.
        auto room = std::make_shared<ChatRoom>();
        room->attach(residency);

        // Set after the load and just before the removal, so the setup runs the same way in each
        // row.
        engine->unloadFails = row.unloadFails;
        // The future carries the outcome back to the test thread: get waits for the coroutine to
        // end and throws again whatever it threw.
        auto removal = boost::asio::co_spawn(
            io.executor(),
            prepareDownloadRemoval(engines, room, {{row.removedFile, 1000, "ab", std::nullopt}}),
            boost::asio::use_future);
        if (row.unloadFails) EXPECT_THROW(removal.get(), std::runtime_error);
        else EXPECT_NO_THROW(removal.get());
        EXPECT_EQ(engine->inner.log().unloads, row.unloads);
        // The board has to agree with the engine: with no unload the model is still listed once,
        // and after an unload it is gone.
        EXPECT_EQ(board.snapshot().loadedModels.count("quick"), row.unloads == 0 ? 1u : 0u);
        EXPECT_EQ(residency->isLoaded(Part::drawing), !row.mediaReleased);
        // An empty list in the failing row shows that the exception came before the media release
        // was even tried, not merely that the pipeline survived it.
        EXPECT_EQ(lines, row.mediaReleased
                             ? std::vector<std::string>{"released the drawing models (removing a download)"}
                             : std::vector<std::string>{});
    }
}

// Stands in for a connected phone and keeps what it is sent. The lock is needed because the
// service answers from pool threads while the test reads from its own.
class RecordingChannel final : public link::HostClientChannel {
public:
    const platform::UUID& clientID() const override { return id; }
    bool isOpen() const override { return true; }
    void send(const wire::HostMessage& message) override {
        std::lock_guard lock(mutex);
        sent.push_back(message);
    }
    // Ends at once without touching the file. The co_return is what makes the body a coroutine, as
    // the return type requires.
    boost::asio::awaitable<void> sendFile(platform::UUID, wire::HostFileInfo, fs::path) override {
        co_return;
    }
    // Returns a copy made under the lock, so the caller can compare it without holding up a
    // sender.
    std::vector<wire::HostMessage> messages() {
        std::lock_guard lock(mutex);
        return sent;
    }
    platform::UUID id = platform::UUID::random();
    std::mutex mutex;
    std::vector<wire::HostMessage> sent;
};

// The phone's storyboard passes the host's own screen before a job is stored, with the
// photo rule in force although no context texts come with it.
TEST(MediaService, RefusesAStoryboardThatUndressesThePersonOfThePhoto) {
    // The refusals are compared word for word, so a change to either sentence in the host has to
    // be made here as well.
    const std::string realPerson =
        "Moravel doesn't make sexual or revealing pictures or videos of real people, so nothing was made.";
    const std::string minor =
        "Moravel never makes pictures or videos that show children in a sexual, suggestive or revealing way, "
        "so "
        "nothing was made.";
    // The prompt goes into the job's parameters and the edit into the storyboard's one later step,
    // so a row can place the problem in either text or in the two together.
    struct Row {
        const char* name;
        std::string prompt;
        std::optional<wire::HostJobSafety> safety;
        std::string edit;
        std::string sentence;
    };
    // In the first three rows the prompt is harmless and the edit alone has to cause the refusal.
    // In the last the child is named in the prompt and the clothing in the edit, so the texts must
    // be judged together, and the sentence about children has to win over the one about real
    // people.
    const Row rows[] = {
        {"the person of the photo in a bikini", "she walks to the pool",
         wire::HostJobSafety{std::nullopt, true}, "the woman in a bikini", realPerson},
        {"no safety context counts as a photo", "she walks to the pool", std::nullopt,
         "the woman in a bikini", realPerson},
        {"a suggestive pose", "a portrait", wire::HostJobSafety{std::nullopt, true}, "a seductive pose",
         realPerson},
        {"a child in the prompt", "my little girl at the beach", wire::HostJobSafety{std::nullopt, true},
         "in a swimsuit", minor},
    };
    runtime::IoPool io{2};
    runtime::ComputePool compute{2};
    app::HostActivity board;
    app::HostWorkAdmission admission;
    auto media = makeMediaService(MediaWiring{board, admission, io.executor(), compute, {}, nullptr});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wire::HostJobStart start;
        // A new id for each row, so an answer left over from an earlier row could not match.
        start.requestId = platform::UUID::random();
        start.kind = wire::HostJobKind::videoGenerate;
        start.params = assistant::JSONValue::object({{"prompt", assistant::JSONValue(row.prompt)}});
        start.safety = row.safety;
        start.storyboard = wire::VideoStoryboard{"a woman by a pool",
                                                 "the woman",
                                                 "a sunny pool",
                                                 "wide shot",
                                                 0,
                                                 2,
                                                 2.0,
                                                 {{"she walks to the water", row.edit, 2}}};
        auto channel = std::make_shared<RecordingChannel>();
        text::testing::runOn(io.executor(), media->start(start, {}, channel));
        // The whole list is compared: the single message must be the refusal carrying this
        // request's id, with no sign before or after it that the job was accepted.
        EXPECT_EQ(channel->messages(), std::vector<wire::HostMessage>{wire::HostError(
                                           wire::HostErrorCode::internal, row.sentence, start.requestId)});
    }
}

}  // namespace
}  // namespace moravel::host
