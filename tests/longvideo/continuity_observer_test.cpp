// The continuity observer's checks, answers and stops, with a fake at the vision-model seam
// and real model files on disk, checked by a real verification cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "llm/checkpoint_key.h"
#include "longvideo/video_continuity_observer.h"
#include "models/verification_cache.h"
#include "runtime/cancellation.h"
#include "support/temp_dir.h"
#include "wire/wire_json.h"

namespace moravel::longvideo::VideoContinuityObserver {
namespace {

namespace fs = std::filesystem;
using llm::PictureModelCancellation;
using llm::VisionLanguageModel;
using Output = VisionLanguageModel::Output;
using Kind = Failure::Kind;

// 64 GiB, well above what the checks ask for, so memory stops a run only where a test lowers
// available_.
constexpr std::int64_t plenty = 64LL << 30;

// Must stay in step with sceneSeen, which is the same answer as a record.
const char* const sceneAnswer =
    R"({"subject":"a red fox","scene":"snowy forest","pose":"sitting, facing left","objects":"a fallen log",)"
    R"("completedAction":"at the log"})";
// An unsatisfied state is a valid verdict: observe returns it as an assessment and does not throw.
const char* const judgmentAnswer =
    R"({"identityConsistent":true,"sceneConsistent":true,"stateSatisfied":false,"confidence":0.65,)"
    R"("correction":"move the fox onto the log"})";
const VideoSceneState sceneSeen{"a red fox", "snowy forest", "sitting, facing left", "a fallen log",
                                "at the log"};

// Three bytes a pixel, each set to value. The width is widened before the multiplication so that
// the product is not computed in int.
platform::Picture solid(int width, int height, std::uint8_t value) {
    return {width, height, false,
            std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, value)};
}

// The beats end at 2 and 4 of 4 segments, so the zero-based segments 1 and 3 complete a beat,
// while 0 and 2 fall in the middle of one. The tests below choose their segment numbers by this.
VideoStoryboard storyboard() {
    return {"a fox sits in snow",
            "a red fox",
            "a snowy forest",
            "wide shot",
            0,
            4,
            2.0,
            {{"runs to the log", "fox at the log", 2}, {"jumps", "fox on the log", 4}}};
}

// What the fake model saw and what it answers.
struct Session {
    // Holds copies, since the prompt arrives as a view and is compared after the model is gone.
    struct Call {
        std::string prompt;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t maximumOutputTokens = 0;
        assistant::JSONValue schema;
    };
    struct Load {
        fs::path model;
        fs::path projector;
        std::int64_t contextSize = 0;
        std::int64_t imageTokens = 0;
    };
    // Answer n is given the model's cancellation, as the real model polls it.
    std::vector<std::function<Output(PictureModelCancellation&)>> answers;
    // Runs inside the loader before a model exists; throwing from it stands for a load that fails.
    std::function<void()> onLoad;
    std::vector<Call> calls;
    std::vector<Load> loads;
    // Counted by the fake's destructor, so it shows the release on error paths too.
    int released = 0;
};

// A canned reply that ignores the cancellation. With cut set, the text is unchanged but marked as
// ended by the token limit.
std::function<Output(PictureModelCancellation&)> answer(std::string text, bool cut = false) {
    return [text, cut](PictureModelCancellation&) {
        Output out;
        out.text = text;
        out.endedAtTokenLimit = cut;
        return out;
    };
}

class FakeModel : public ObservationModel {
public:
    // The session is held by reference and has to outlive the model, because even the destructor
    // writes to it. The cancellation is shared with the observer, which lets a scripted answer
    // poll it during generation.
    FakeModel(Session& session, std::shared_ptr<PictureModelCancellation> cancellation)
        : session_(session), cancellation_(std::move(cancellation)) {}
    ~FakeModel() override { ++session_.released; }

    Output generate(std::string_view prompt, const llm::PictureBitmap& picture,
                    std::int64_t maximumOutputTokens, const llm::VisionModelAsset&,
                    const assistant::JSONValue& schema) override {
        // Checks that the buffer agrees with the stated size on each call, whatever the test is
        // about.
        EXPECT_EQ(picture.rgb.size(), static_cast<std::size_t>(picture.width * picture.height * 3));
        // Recorded before the answer runs, so a call whose answer throws is still counted.
        session_.calls.push_back(
            {std::string(prompt), picture.width, picture.height, maximumOutputTokens, schema});
        const auto n = session_.calls.size() - 1;
        // A call beyond the script throws an error of the model's own kind, so an unexpected extra
        // question surfaces as a failed run and not as a read past the end of the vector.
        if (n >= session_.answers.size()) throw VisionLanguageModel::Failure::decode(-1);
        return session_.answers[n](*cancellation_);
    }

private:
    Session& session_;
    std::shared_ptr<PictureModelCancellation> cancellation_;
};

// Rethrows the stored error to learn its type and returns a copy if it is an E. A null pointer and
// an error of another type both give nullopt, so a false result alone does not mean that nothing
// was thrown.
template <class E>
std::optional<E> caught(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

class ContinuityObserver : public ::testing::Test {
public:
    // Leaves a complete, matching pair of model files and an asset that pins them.
    // OnlyVerifiedModelFilesAreLoaded calls it again to repair the folder between cases, so it
    // must work more than once; it does not reset session_ or verifier_.
    void SetUp() override {
        fs::create_directories(models_);
        writeFile(models_ / "vision.gguf", std::string(3000, 'm'));
        writeFile(models_ / "mmproj.gguf", std::string(1000, 'p'));
        asset_ = llm::VisionModelAsset::standard();
        asset_.modelPath = "vision.gguf";
        asset_.projectorPath = "mmproj.gguf";
        // The files must be on disk by now, since fileEntry reads them for size and digest. The
        // projector comes last, and one case below relies on that when it pops the last entry.
        asset_.pinned.files = {fileEntry("vision.gguf"), fileEntry("mmproj.gguf")};
    }

    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // anyone reads them back. An existing file is replaced.
    static void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path) << bytes; }

    // Computes the size and digest from the file as it is now; a later change to the file makes
    // the entry stop matching, which is how the spoiled cases work.
    models::ImageModelAsset::File fileEntry(const std::string& name) const {
        const auto bytes = moravel::testing::readFile(models_ / name);
        return {name, static_cast<std::int64_t>(bytes.size()), llm::sha256Hex(bytes), std::nullopt, false};
    }

    // Points at the fixture's own asset and verifier, so changes a test makes to asset_ before a
    // run take effect. The loader captures this, so the environment must not outlive the fixture.
    Environment environment() {
        Environment e;
        e.asset = &asset_;
        e.verifier = &verifier_;
        e.loadModel = [this](const fs::path& model, const fs::path& projector, std::int64_t contextSize,
                             std::int64_t imageTokens,
                             std::shared_ptr<PictureModelCancellation> cancellation) {
            // Noted before onLoad, so an attempt that then throws is listed too. An empty list
            // therefore proves that the observer stopped before trying to load.
            session_.loads.push_back({model, projector, contextSize, imageTokens});
            if (session_.onLoad) session_.onLoad();
            return std::make_unique<FakeModel>(session_, std::move(cancellation));
        };
        return e;
    }

    // After run exactly one of the two is set: the assessment when observe returned, the error
    // when it threw.
    struct Outcome {
        std::optional<VideoContinuityAssessment> assessment;
        std::exception_ptr error;
        // Gives nullopt for success and also for errors of other types, so comparing it with a
        // Kind fails in both cases.
        std::optional<Kind> failure() const {
            const auto f = caught<Failure>(error);
            return f ? std::optional(f->kind()) : std::nullopt;
        }
        bool cancelled() const { return caught<runtime::CancellationError>(error).has_value(); }
    };

    // observe on a thread of its own, as the media work calls it.
    Outcome run(std::int64_t segment, VideoContinuityStage stage, std::optional<VideoSceneState> last = {},
                VideoStoryboard board = storyboard(), fs::path directory = {}) {
        Outcome outcome;
        // A default argument cannot name a member of the fixture, so an empty path stands for
        // models_.
        if (directory.empty()) directory = models_;
        // The join makes the captured references valid for the thread's whole life and the outcome
        // readable afterwards.
        std::thread([&] {
            try {
                outcome.assessment = observe(
                    original_, previous_, candidate_, board, segment, stage, last, directory,
                    [this] { return available_.load(); }, [this] { return cancelled_.load(); },
                    environment());
            } catch (...) {
                // An exception that left the thread function would end the whole process, so it is
                // carried over as a pointer.
                outcome.error = std::current_exception();
            }
        }).join();
        return outcome;
    }

    // Declared first because models_ and verifier_ are built from it, and members are initialised
    // in order of declaration. It is also destroyed after them.
    moravel::testing::TempDir dir_;
    fs::path models_ = dir_ / "media";
    llm::VisionModelAsset asset_;
    models::VerificationCache verifier_{dir_ / "verified.json"};
    Session session_;
    // Atomic because the worker thread in run reads both values through the callbacks, and some
    // scripted answers change them from there.
    std::atomic<std::int64_t> available_{plenty};
    std::atomic<bool> cancelled_{false};
    platform::Picture original_ = solid(80, 60, 40);
    platform::Picture previous_ = solid(80, 60, 90);
    // Larger than the other two pictures, so the size seen by the fake tells which picture it was
    // given.
    platform::Picture candidate_ = solid(640, 480, 160);
};

// The JSON that follows the judgment text's eight lines.
nlohmann::json comparisonOf(const std::string& prompt) {
    // The prompt for an empty comparison is the fixed text alone, so whatever follows that prefix
    // is the comparison. If it is not valid JSON, parse throws and the test fails.
    const auto text = judgmentPrompt("");
    EXPECT_EQ(prompt.compare(0, text.size(), text), 0);
    return nlohmann::json::parse(prompt.substr(text.size()));
}

// The normal path from end to end: one load, a description of the candidate, a judgment that
// includes that description, and one release.
TEST_F(ContinuityObserver, DescribesThenJudgesAndReleasesTheModel) {
    session_.answers = {answer(sceneAnswer), answer(judgmentAnswer)};
    const auto outcome = run(1, VideoContinuityStage::guide);
    ASSERT_TRUE(outcome.assessment) << (outcome.failure() ? "failure" : "other error");
    EXPECT_EQ(*outcome.assessment,
              (VideoContinuityAssessment{true, true, false, 0.65, sceneSeen, "move the fox onto the log"}));

    ASSERT_EQ(session_.loads.size(), 1u);
    EXPECT_EQ(session_.loads[0].model, models_ / "vision.gguf");
    EXPECT_EQ(session_.loads[0].projector, models_ / "mmproj.gguf");
    // The standard asset's context size and image token limit, handed on to the loader unchanged.
    EXPECT_EQ(session_.loads[0].contextSize, 2048);
    EXPECT_EQ(session_.loads[0].imageTokens, 1024);
    EXPECT_EQ(session_.released, 1);

    ASSERT_EQ(session_.calls.size(), 2u);
    const auto& look = session_.calls[0];
    // The description prompt depends on the stage alone; it contains nothing of the expected
    // state.
    EXPECT_EQ(look.prompt, describePrompt(VideoContinuityStage::guide));
    EXPECT_NE(look.prompt.find("completedAction describes only the visible resulting state"),
              std::string::npos);
    EXPECT_EQ(look.schema, describeSchema());
    // The candidate goes in at its own size, because 640 by 480 is within the maximum edge of
    // 1024.
    EXPECT_EQ(look.width, 640);
    EXPECT_EQ(look.height, 480);
    EXPECT_EQ(look.maximumOutputTokens, 384);

    const auto& verdict = session_.calls[1];
    EXPECT_EQ(verdict.schema, judgmentSchema());
    // The judgment gets a square picture with the maximum edge as its side, not the 640 by 480
    // candidate from the first call.
    EXPECT_EQ(verdict.width, 1024);
    EXPECT_EQ(verdict.height, 1024);
    EXPECT_EQ(verdict.maximumOutputTokens, 384);
    const auto comparison = comparisonOf(verdict.prompt);
    // Whole-object equality also proves that no lastObserved key is sent when there is no last
    // observation. The expected state is the end of the first beat, since segment 1 completes it.
    EXPECT_EQ(comparison, (nlohmann::json{{"stage", "guide"},
                                          {"identity", "a red fox"},
                                          {"scene", "a snowy forest"},
                                          {"camera", "wide shot"},
                                          {"expectedCandidate", "fox at the log"},
                                          {"candidateObserved", nlohmann::json::parse(sceneAnswer)}}));
    // Compact: no white space outside the strings.
    EXPECT_EQ(verdict.prompt.substr(judgmentPrompt("").size()), comparison.dump());
}

// Segment 3 completes the second beat, so the expected state changes to that beat's end, and the
// given last observation must arrive with all its fields intact.
TEST_F(ContinuityObserver, LastObservedAndTheSegmentStageReachTheComparison) {
    const VideoSceneState last{"a red fox", "snowy forest", "on the log", "a fallen log", "jumped"};
    session_.answers = {answer(sceneAnswer), answer(judgmentAnswer)};
    const auto outcome = run(3, VideoContinuityStage::segment, last);
    ASSERT_TRUE(outcome.assessment);
    // at throws if the second call never came, where plain indexing would be undefined.
    const auto comparison = comparisonOf(session_.calls.at(1).prompt);
    EXPECT_EQ(comparison.at("stage"), "segment");
    EXPECT_EQ(comparison.at("expectedCandidate"), "fox on the log");
    EXPECT_EQ(comparison.at("lastObserved").get<VideoSceneState>(), last);
}

TEST_F(ContinuityObserver, MemoryChecksGiveTheirSentences) {
    // Unknown memory reads as 0; this check comes first, even on the main thread.
    available_ = 0;
    try {
        // Called on the test's own thread, which the observer normally refuses. Getting the memory
        // failure here shows that the memory check runs before the thread check.
        observe(
            original_, previous_, candidate_, storyboard(), 1, VideoContinuityStage::guide, {}, models_,
            [this] { return available_.load(); }, [] { return false; }, environment());
        FAIL() << "observed without memory";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::insufficientMemory);
        EXPECT_STREQ(
            failure.what(),
            "There is not enough free memory to check this video (0 MB free, 128 MB needed). The accepted "
            "video has been kept.");
    }

    // Before loading: the projector's size, the working bytes and the floor.
    available_ = 1'500'000'000;
    // Chosen so that the need is a round number: 1000 bytes of projector, these working bytes and
    // the floor add up to 2,000,000,000. The 1.5 billion available passes the first check against
    // the floor alone and fails this second one.
    asset_.workingBytes = 2'000'000'000 - 1000 - memoryFloorBytes;
    const auto outcome = run(1, VideoContinuityStage::guide);
    const auto failure = caught<Failure>(outcome.error);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, Failure::insufficientMemory(1'500'000'000, 2'000'000'000));
    // Megabytes are units of 1,048,576 bytes, rounded down: 1,500,000,000 gives 1430.5, shown as
    // 1430, and 2,000,000,000 gives 1907.3, shown as 1907.
    EXPECT_NE(std::string(failure->what()).find("(1430 MB free, 1907 MB needed)"), std::string::npos);
    EXPECT_TRUE(session_.loads.empty());
}

TEST_F(ContinuityObserver, TheMainThreadIsRefusedAfterTheFirstCheck) {
    // Skips run on purpose, to call from the main thread with plenty of memory, so the first check
    // passes and the next one decides.
    const auto onThisThread = [&] {
        try {
            observe(
                original_, previous_, candidate_, storyboard(), 1, VideoContinuityStage::guide, {}, models_,
                [this] { return available_.load(); }, [this] { return cancelled_.load(); }, environment());
        } catch (...) {
            return std::current_exception();
        }
        // Null if observe returns, which caught turns into nullopt, so the assertions then fail.
        return std::exception_ptr();
    };
    const auto refused = caught<Failure>(onThisThread());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), Kind::backgroundThreadRequired);
    // With both reasons present the cancellation is reported, not the wrong thread.
    cancelled_ = true;
    EXPECT_TRUE(caught<runtime::CancellationError>(onThisThread()));
    EXPECT_TRUE(session_.loads.empty());
}

TEST_F(ContinuityObserver, ChecksThatDoNotMatchAMilestone) {
    // With a target of 4 the valid segments are 0 to 3. The last two cases are in range but do not
    // complete a beat, which the guide and segment stages require.
    struct Case {
        const char* what;
        std::int64_t segment;
        VideoContinuityStage stage;
    } cases[] = {
        {"index at the target", 4, VideoContinuityStage::opening},
        {"negative index", -1, VideoContinuityStage::opening},
        {"guide in the middle of a beat", 0, VideoContinuityStage::guide},
        {"segment in the middle of a beat", 2, VideoContinuityStage::segment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.segment, c.stage).failure(), Kind::invalidMilestone);
    }
    // A segment past the last beat has no beat at all.
    auto shortPlan = storyboard();
    // Leaves one beat, ending at 2, with the target still at 4: segment 3 passes the range check
    // but belongs to no beat.
    shortPlan.beats.pop_back();
    EXPECT_EQ(run(3, VideoContinuityStage::segment, {}, shortPlan).failure(), Kind::invalidMilestone);
    EXPECT_TRUE(session_.loads.empty());

    // The storyboard's and the last observation's own errors pass through.
    auto unnamed = storyboard();
    // A blank string counts as missing. The error comes out as the storyboard's own type and is
    // not turned into a Failure.
    unnamed.identityInvariant = " ";
    EXPECT_TRUE(caught<VideoStoryboardError>(run(1, VideoContinuityStage::guide, {}, unnamed).error));
    const auto badLast = caught<VideoStoryboardError>(
        run(1, VideoContinuityStage::guide, VideoSceneState{" ", "s", "p", "o", "c"}).error);
    ASSERT_TRUE(badLast);
    // Only the subject is blank, and the error names that field.
    EXPECT_EQ(*badLast, VideoStoryboardError::invalidField("subject"));
}

TEST_F(ContinuityObserver, OnlyVerifiedModelFilesAreLoaded) {
    struct Case {
        const char* what;
        // Runs after the folder has been rebuilt, so each case starts from good files and breaks
        // one thing.
        std::function<void()> spoil;
        fs::path directory;
    } cases[] = {
        {"relative models folder", [] {}, "media"},
        {"model missing", [&] { fs::remove(models_ / "vision.gguf"); }, {}},
        {"projector of another size", [&] { writeFile(models_ / "mmproj.gguf", std::string(999, 'p')); }, {}},
        // Same size, other bytes: the digest decides.
        {"model changed in place", [&] { writeFile(models_ / "vision.gguf", std::string(3000, 'x')); }, {}},
        {"projector is a folder",
         [&] {
             // The file has to go first, as a folder cannot be created where a file of that name
             // stands.
             fs::remove(models_ / "mmproj.gguf");
             fs::create_directory(models_ / "mmproj.gguf");
         },
         {}},
        {"projector not in the pinned list", [&] { asset_.pinned.files.pop_back(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture, so the damage of the previous case is cleared before the
        // next. The verification cache is kept across them.
        fs::remove_all(models_);
        SetUp();
        c.spoil();
        EXPECT_EQ(run(1, VideoContinuityStage::guide, {}, storyboard(), c.directory).failure(),
                  Kind::modelUnavailable);
    }
    // The session is not reset in the loop, so this covers all cases at once.
    EXPECT_TRUE(session_.loads.empty());
}

TEST_F(ContinuityObserver, DescribeAnswers) {
    auto reject = [](std::string field) { return VideoStoryboardError::invalidField(std::move(field)); };
    // The three middle fields are the same in most cases, so the text around them shows what each
    // case changes.
    const std::string scene = R"("scene":"snow","pose":"sitting","objects":"a log")";
    // Three kinds of refusal are told apart. A cut, oversized or wrongly shaped answer is an
    // incomplete observation, a blank field is the record's own error, and a value of the wrong
    // type is a decoding error. With none of them set, the answer must be accepted. The 2048-byte
    // case is valid JSON padded with 2000 spaces to 2089 bytes, so only its length can refuse it.
    struct Case {
        const char* what;
        // The stage changes what is accepted: at the opening, completedAction has to say none,
        // where "None" passes and "nothing" does not, while the guide stage takes free text.
        VideoContinuityStage stage;
        std::string text;
        bool cut = false;
        std::optional<Kind> failure = {};
        std::optional<VideoStoryboardError> recordError = {};
        bool decoderError = false;
    } cases[] = {
        {"opening None", VideoContinuityStage::opening,
         R"({"subject":"fox",)" + scene + R"(,"completedAction":"None"})"},
        {"opening nothing", VideoContinuityStage::opening,
         R"({"subject":"fox",)" + scene + R"(,"completedAction":"nothing"})", false,
         Kind::incompleteObservation},
        {"guide free action", VideoContinuityStage::guide,
         R"({"subject":"fox",)" + scene + R"(,"completedAction":"at the log"})"},
        {"extra key", VideoContinuityStage::guide,
         R"({"subject":"fox",)" + scene + R"(,"completedAction":"x","mood":"calm"})", false,
         Kind::incompleteObservation},
        {"pose missing", VideoContinuityStage::guide,
         R"({"subject":"fox","scene":"snow","objects":"a log","completedAction":"x"})", false,
         Kind::incompleteObservation},
        {"cut at the token limit", VideoContinuityStage::guide,
         R"({"subject":"fox",)" + scene + R"(,"completedAction":"x"})", true, Kind::incompleteObservation},
        {"not an object", VideoContinuityStage::guide, R"(["fox"])", false, Kind::incompleteObservation},
        {"not JSON", VideoContinuityStage::guide, R"({"subject":"fox",)", false, Kind::incompleteObservation},
        {"longer than 2048 bytes", VideoContinuityStage::guide,
         R"({"subject":"fox",)" + scene + R"(,"completedAction":"x")" + std::string(2000, ' ') + "}", false,
         Kind::incompleteObservation},
        {"blank subject",
         VideoContinuityStage::guide,
         R"({"subject":" ",)" + scene + R"(,"completedAction":"x"})",
         false,
         {},
         reject("subject")},
        {"subject of the wrong type",
         VideoContinuityStage::guide,
         R"({"subject":5,)" + scene + R"(,"completedAction":"x"})",
         false,
         {},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh session for each case keeps the call count at one. It is declared before the
        // model, which refers to it and so must be destroyed first.
        Session session;
        session.answers = {answer(c.text, c.cut)};
        FakeModel model(session, std::make_shared<PictureModelCancellation>());
        std::exception_ptr error;
        std::optional<VideoSceneState> seen;
        try {
            // Called directly on the test's thread, without observe and its checks, so only the
            // handling of the answer is tested.
            seen = describe(candidate_, c.stage, model, asset_);
        } catch (...) {
            error = std::current_exception();
        }
        if (c.failure) {
            const auto f = caught<Failure>(error);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->kind(), *c.failure);
        } else if (c.recordError) {
            EXPECT_EQ(caught<VideoStoryboardError>(error), c.recordError);
        } else if (c.decoderError) {
            EXPECT_TRUE(caught<wire::HostDecodingError>(error));
        } else {
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->subject, "fox");
        }
        // One call even when the answer is refused: describe does not ask again. Fatal, because
        // the next check indexes the first call.
        ASSERT_EQ(session.calls.size(), 1u);
        // Both sides are booleans, so this checks two things: the sentence is there at the opening
        // and absent at the guide stage.
        EXPECT_EQ(session.calls[0].prompt.find("completedAction must be \"none\".") != std::string::npos,
                  c.stage == VideoContinuityStage::opening);
    }
}

TEST_F(ContinuityObserver, JudgmentAnswers) {
    // The flags are not all alike, so two of them swapped by mistake would show in the accepted
    // case.
    const std::string flags = R"("identityConsistent":true,"sceneConsistent":false,"stateSatisfied":true)";
    // The same three kinds of refusal as for descriptions. The padded case comes to 2106 bytes of
    // valid JSON, and the long correction has 161 bytes, one more than allowed.
    struct Case {
        const char* what;
        std::string text;
        std::optional<Kind> failure = {};
        std::optional<VideoStoryboardError> recordError = {};
        bool decoderError = false;
    } cases[] = {
        {"complete", "{" + flags + R"(,"confidence":1,"correction":""})"},
        {"correction missing", "{" + flags + R"(,"confidence":0.5})", Kind::incompleteObservation},
        {"extra key", "{" + flags + R"(,"confidence":0.5,"correction":"","why":"x"})",
         Kind::incompleteObservation},
        {"a string", R"("yes")", Kind::incompleteObservation},
        {"longer than 2048 bytes",
         "{" + flags + R"(,"confidence":0.5,"correction":"")" + std::string(2000, ' ') + "}",
         Kind::incompleteObservation},
        {"confidence in words", "{" + flags + R"(,"confidence":"high","correction":""})", {}, {}, true},
        {"flag as text",
         R"({"identityConsistent":"true","sceneConsistent":false,"stateSatisfied":true,)"
         R"("confidence":0.5,"correction":""})",
         {},
         {},
         true},
        {"confidence above 1",
         "{" + flags + R"(,"confidence":1.5,"correction":""})",
         {},
         VideoStoryboardError::invalidField("confidence")},
        {"correction over 160 bytes",
         "{" + flags + R"(,"confidence":0.5,"correction":")" + std::string(161, 'a') + "\"}",
         {},
         VideoStoryboardError::invalidField("correction")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::exception_ptr error;
        std::optional<VideoContinuityAssessment> assessment;
        try {
            // judge needs no model: it takes the answer's text and the scene already seen, and
            // puts that scene in the assessment.
            assessment = judge(c.text, sceneSeen);
        } catch (...) {
            error = std::current_exception();
        }
        if (c.failure) {
            const auto f = caught<Failure>(error);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->kind(), *c.failure);
        } else if (c.recordError) {
            EXPECT_EQ(caught<VideoStoryboardError>(error), c.recordError);
        } else if (c.decoderError) {
            EXPECT_TRUE(caught<wire::HostDecodingError>(error));
        } else {
            ASSERT_TRUE(assessment);
            // The integer 1 in the answer reads as 1.0, the top of the allowed range, and an empty
            // correction is accepted as long as the key is there.
            EXPECT_EQ(*assessment, (VideoContinuityAssessment{true, false, true, 1.0, sceneSeen, ""}));
        }
    }
}

TEST_F(ContinuityObserver, AnEdgeBelow128FailsAfterTheDescription) {
    // The description still works at this edge: 640 by 480 shrinks by 100 / 640 to 100 by 75. The
    // failure comes before the second question, so the scripted judgment is never used.
    asset_.maximumImageEdge = 100;
    session_.answers = {answer(sceneAnswer), answer(judgmentAnswer)};
    const auto outcome = run(1, VideoContinuityStage::guide);
    EXPECT_EQ(outcome.failure(), Kind::unreadableImage);
    ASSERT_EQ(session_.calls.size(), 1u);
    EXPECT_EQ(session_.calls[0].width, 100);
    EXPECT_EQ(session_.calls[0].height, 75);
    // The loaded model is released even though the run failed between its two calls.
    EXPECT_EQ(session_.released, 1);
}

TEST_F(ContinuityObserver, WhatEndsTheJudgment) {
    // Each case answers the description, then does this in place of the judgment.
    struct Case {
        const char* what;
        // Runs on the worker thread in the middle of generation. It gets the fixture so that it
        // can change cancelled_ or available_ at that very moment, and the poll so that it can
        // check that the model would notice.
        std::function<Output(ContinuityObserver&, PictureModelCancellation&)> judgment;
        std::function<void(const Outcome&)> expect;
    } cases[] = {
        {"cancelled while generating; the model reports its own error",
         [](ContinuityObserver& t, PictureModelCancellation& poll) -> Output {
             t.cancelled_ = true;
             EXPECT_TRUE(poll.isCancelled());
             // The model reports the interruption as a failure of its own; the observer has to
             // replace it with the cancellation behind it.
             throw VisionLanguageModel::Failure::decode(2);
         },
         [](const Outcome& o) { EXPECT_TRUE(o.cancelled()); }},
        {"cancelled at the end of an answer that is otherwise fine",
         [](ContinuityObserver& t, PictureModelCancellation&) {
             // Nothing polls after this, and the answer is complete and valid, so the observer
             // must check for cancellation again once generation returns.
             t.cancelled_ = true;
             Output out;
             out.text = judgmentAnswer;
             return out;
         },
         [](const Outcome& o) { EXPECT_TRUE(o.cancelled()); }},
        {"memory falls below the floor while generating",
         [](ContinuityObserver& t, PictureModelCancellation& poll) -> Output {
             // 100 MiB, below the floor of 128 MiB.
             t.available_ = 100 << 20;
             EXPECT_TRUE(poll.isCancelled());
             t.available_ = 50 << 20;  // later shortages are not recorded
             throw VisionLanguageModel::Failure::decode(2);
         },
         [](const Outcome& o) {
             // The figures are those of the first shortage, 100 MiB, and not the 50 MiB set
             // afterwards.
             EXPECT_EQ(caught<Failure>(o.error), Failure::insufficientMemory(100 << 20, memoryFloorBytes));
         }},
        {"a model error of its own",
         [](ContinuityObserver&, PictureModelCancellation&) -> Output {
             // With no cancellation and no shortage to explain it, the model's error reaches the
             // caller unchanged.
             throw VisionLanguageModel::Failure::contextOverflow();
         },
         [](const Outcome& o) {
             EXPECT_EQ(caught<VisionLanguageModel::Failure>(o.error),
                       VisionLanguageModel::Failure::contextOverflow());
         }},
        {"cut at the token limit",
         [](ContinuityObserver&, PictureModelCancellation&) {
             Output out;
             out.text = judgmentAnswer;
             // The text parses as a full judgment, so the flag alone makes it incomplete.
             out.endedAtTokenLimit = true;
             return out;
         },
         [](const Outcome& o) { EXPECT_EQ(o.failure(), Kind::incompleteObservation); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the calls, the release count and the answers; the next two lines undo what an
        // earlier case may have set. Without this the counts below would add up over the cases.
        session_ = {};
        cancelled_ = false;
        available_ = plenty;
        // The second answer holds references to this iteration's case, which is fine because run
        // joins its thread before the iteration ends.
        session_.answers = {answer(sceneAnswer),
                            [&](PictureModelCancellation& poll) { return c.judgment(*this, poll); }};
        const auto outcome = run(1, VideoContinuityStage::guide);
        EXPECT_FALSE(outcome.assessment);
        c.expect(outcome);
        // However the judgment ends, both questions were asked once and the model was released
        // once.
        EXPECT_EQ(session_.calls.size(), 2u);
        EXPECT_EQ(session_.released, 1);
    }

    // A load that fails passes its error on; cancelled meanwhile, the cancellation wins.
    session_ = {};
    // Relies on the last case above having left cancelled_ false and the memory plentiful, so that
    // the load error has nothing to compete with.
    session_.onLoad = [] { throw VisionLanguageModel::Failure::projectorFailed(); };
    EXPECT_EQ(caught<VisionLanguageModel::Failure>(run(1, VideoContinuityStage::guide).error),
              VisionLanguageModel::Failure::projectorFailed());
    session_.onLoad = [this] {
        // Set before the throw, so the observer finds both a failed load and a cancellation when
        // it handles the error.
        cancelled_ = true;
        throw VisionLanguageModel::Failure::loadFailed("vision.gguf");
    };
    EXPECT_TRUE(run(1, VideoContinuityStage::guide).cancelled());
}

// Cancellation is looked up on each poll, while the memory probe is limited to one reading per
// interval. The test drives the stop object directly and counts the probes.
TEST(ObservationStopPolls, CancellationAtOnceAndMemoryAtMostEveryInterval) {
    std::atomic<int> probes{0};
    std::atomic<std::int64_t> available{plenty};
    std::atomic<bool> cancelled{false};
    ObservationStop stop(
        [&] {
            ++probes;
            return available.load();
        },
        [&] { return cancelled.load(); });
    // The model polls between the nodes of each evaluation: thousands of times a token.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(stop.shouldStop());
    // The most readings allowed: one at the start and one for each full interval that has passed,
    // by whole-number division. Taking the bound from the time measured keeps it true on a slow
    // machine, where 2000 polls may span several intervals.
    const auto polls = 1 + (std::chrono::steady_clock::now() - start) / ObservationStop::memoryPollInterval;
    EXPECT_LE(probes.load(), polls);

    available = 100 << 20;
    cancelled = true;
    EXPECT_TRUE(stop.shouldStop());  // the cancellation without waiting for the memory poll
    // Clearing the flag does not undo the cancellation already seen, as stopPoint shows below.
    // After a full interval the memory reading is due again, and the recorded shortage proves that
    // it took place.
    cancelled = false;
    std::this_thread::sleep_for(ObservationStop::memoryPollInterval);
    EXPECT_TRUE(stop.shouldStop());
    // Holds what was available, 100 MiB, and what was needed, the floor.
    EXPECT_EQ(stop.shortage(), (ObservationStop::Shortage{100 << 20, memoryFloorBytes}));
    EXPECT_THROW(stop.stopPoint(), runtime::CancellationError);  // cancellation stays first

    // An explicit check always reads the memory.
    const int before = probes.load();
    // Comes with no sleep before it, so a reading tied to the interval could be skipped here; the
    // count must rise by exactly one.
    stop.check(1);
    EXPECT_EQ(probes.load(), before + 1);
}

// The grammar can offer only listed values, so the confidence is an enumeration of 0, 0.01 and so
// on up to 1, which makes 101 entries.
TEST(ContinuityObserverSchemas, ConfidenceTakesTheHundredthsFromZeroToOne) {
    const auto* confidence = judgmentSchema().member("properties")->member("confidence");
    ASSERT_NE(confidence, nullptr);
    const auto& values = *confidence->member("enum")->arrayValue();
    ASSERT_EQ(values.size(), 101u);
    // The comparison is exact: entry 65 must be the same double as 65.0 / 100. Values built by
    // adding 0.01 repeatedly would drift and fail.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(*values[i].numberValue(), static_cast<double>(i) / 100);
    // Compared as text, so the order of the keys is fixed along with the set.
    EXPECT_EQ(judgmentSchema().member("required")->jsonText(),
              R"(["identityConsistent","sceneConsistent","stateSatisfied","confidence","correction"])");
    EXPECT_EQ(describeSchema().member("required")->jsonText(),
              R"(["subject","scene","pose","objects","completedAction"])");
    EXPECT_EQ(describeSchema().member("properties")->member("completedAction")->jsonText(),
              R"({"maxLength":64,"minLength":1,"type":"string"})");
    // The schema rules out extra keys for a model bound by it. The fake model is not bound, which
    // is why the extra-key cases above can test that the answer is checked again.
    EXPECT_EQ(*describeSchema().member("additionalProperties"), assistant::JSONValue(false));
}

}  // namespace
}  // namespace moravel::longvideo::VideoContinuityObserver
