// A video made for real by the host program from a picture the phone sends: a tiny random-weight
// LTX-Video checkpoint, T5 encoder and RIFE interpolator pass as the compact video pack. The host
// is killed with SIGKILL while it makes the video's one part, started again, and the phone
// attaches to the job, which makes the part again from its stored state.
// Longer videos take the planned, checked road: a tiny chat model plans them, a tiny vision
// model looks at their frames, SANA-Sprint draws the opening frame, Bonsai the guide frames and
// the tiny picture check screens them; those hosts are killed between and inside the parts.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "../image/bonsai_test_folder.h"
#include "../longvideo/video_probe.h"
#include "../sana/sana_test_pack.h"
#include "../video/ltx_test_support.h"
#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_gguf.h"
#include "fixtures/tiny_rife.h"
#include "fixtures/tiny_t5.h"
#include "host_process.h"
#include "pinned_pack.h"
#include "app/host_log.h"
#include "assistant/generation_settings.h"
#include "clip/clip_picture_classifier.h"
#include "clip/picture_label_prompts.h"
#include "llm/vision_model_asset.h"
#include "longvideo/video_continuity_observer.h"
#include "longvideo/video_storyboard_generation.h"
#include "media/host_media_models.h"
#include "models/image_model_asset.h"
#include "platform/picture_codec.h"
#include "platform/settings.h"
#include "support/temp_dir.h"
#include "videobase/video_job_state.h"

namespace moravel {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace testing;

void installTinyVideoPack(const fs::path& pack) {
    fs::create_directories(pack);
    video::testing::writeTinyVideoCheckpoint(pack / "ltxv-2b-0.9.8-distilled-q8.safetensors");
    fixtures::writeTinyT5Encoder(pack / "t5-v1_1-xxl-encoder-Q4_K_M.gguf");
    fixtures::writeTinyRIFE(pack / "rife");
    pinTinyPack(pack, models::ltxVideo2BPack());
}

// The first file of that name below `root`.
std::optional<fs::path> findFile(const fs::path& root, const std::string& name) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->path().filename() == name) return it->path();
    return std::nullopt;
}

std::string jobIdIn(const std::string& text) {
    const auto at = text.find("job ");
    return at == std::string::npos ? std::string() : text.substr(at + 4, 36);
}

TEST(HeadlessHostVideo, AJobKilledInItsPartIsMadeAgainAfterARestart) {
    fixtures::quietLlamaLog();
    TempDir dir("video-e2e");
    const std::string hostID = "11111111-2222-4333-8444-777777777777";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    const fs::path pack = dir / "models" / "media" / models::ltxVideo2BPack().id;
    installTinyVideoPack(pack);
    const fs::path program = installHost(dir / "prefix");
    if (HasFatalFailure()) return;

    platform::Picture picture{400, 400, false, {}};
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 400; ++x)
            for (const int v : {x * 255 / 400, y * 255 / 400, ((x / 25 + y / 25) % 2) * 200})
                picture.pixels.push_back(static_cast<std::uint8_t>(v));
    const auto png = platform::encodePNG(picture);
    std::ofstream(dir / "photo.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    const fs::path data = std::getenv("XDG_DATA_HOME");
    std::string jobID;
    longvideo::VideoJobState stored;
    {
        HeadlessHost host(program, dir / "stderr-1.txt");
        ASSERT_TRUE(host.running());
        ASSERT_EQ(run(phoneTool("pair " + target + " --code " + host.code() + " --host-id " + hostID)).status, 0);
        const auto hello = run(phoneTool("hello " + target));
        EXPECT_NE(hello.text.find(R"("video")"), std::string::npos) << hello.text;

        // Four seconds: one part of 96 frames at 24 frames a second (longer videos are planned
        // and checked by the long-video road).
        auto job = std::async(std::launch::async, [&] {
            return run(phoneTool("job " + target + " --kind video.generate --params " +
                                 R"('{"prompt":"a fox runs","picture":"photo","seconds":4,"aspect":"square"}')" +
                                 " --input " + (dir / "photo.png").string() + " --out " + (dir / "out").string()));
        });
        // The job's state is stored and its part is under way.
        const bool started = eventually(
            [&] {
                if (job.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
                const auto file = findFile(data, "state.json");
                if (!file) return false;
                try {
                    stored = nlohmann::json::parse(readFile(*file)).get<longvideo::VideoJobState>();
                } catch (const std::exception&) {
                    return false;
                }
                return stored.doneSegments == 0;
            },
            std::chrono::minutes(5));
        if (job.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            FAIL() << "the job ended before its part was made: " << job.get().text << readFile(dir / "stderr-1.txt");
        ASSERT_TRUE(started) << readFile(dir / "stderr-1.txt");
        EXPECT_FALSE(findFile(data, "body-0000.mp4").has_value());
        ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
        const auto killed = job.get();
        EXPECT_EQ(killed.text.find("job.done"), std::string::npos) << killed.text;
        jobID = jobIdIn(killed.text);
        ASSERT_EQ(jobID.size(), 36u) << killed.text;
    }
    EXPECT_EQ(stored.targetSegments, 1);
    EXPECT_EQ(stored.framesPerSegment, 96);
    EXPECT_EQ(stored.width, 384);

    {
        HeadlessHost host(program, dir / "stderr-2.txt");
        ASSERT_TRUE(host.running());
        host.waitForCodes(1);  // listening
        const auto attached = run(phoneTool("attach " + target + " --out " + (dir / "out").string() + " " + jobID));
        EXPECT_EQ(attached.status, 0) << attached.text << readFile(dir / "stderr-2.txt");
        EXPECT_NE(attached.text.find("\"type\":\"job.done\""), std::string::npos) << attached.text;
    }
    const auto video = dir / "out" / "video.mp4";
    ASSERT_TRUE(fs::exists(video));
    const auto probed = longvideo::testing::probeVideo(video);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->codec, "h264");
    EXPECT_EQ(probed->width, 384);
    EXPECT_EQ(probed->height, 384);
    EXPECT_EQ(probed->frames, 96 + 1);
    EXPECT_EQ(probed->frameRate, "24/1");
    for (const auto& type : probed->pictureTypes) EXPECT_NE(type, "B");

}

// The long-video road with tiny models of every pack it needs. The description asks for two
// parts, each of one planned action; the planner and the vision model are scripted so that the
// plan is that and every look at a frame accepts it.
constexpr const char* longDescription = "a red fox runs across a green field";
constexpr const char* storyboardArguments =
    R"({"openingImageDescription":"A red fox stands in a green field.","identityInvariant":"Same red fox.",)"
    R"("sceneInvariant":"Same green field.","cameraInvariant":"Fixed wide shot.","beats":[)"
    R"({"motionPrompt":"The fox runs to the left.","referenceImageEditInstruction":"Put the fox on the left.",)"
    R"("durationSeconds":6},{"motionPrompt":"The fox runs back to the right.",)"
    R"("referenceImageEditInstruction":"Put the fox on the right.","durationSeconds":6}]})";
constexpr const char* sceneAnswer =
    R"(subject":"a red fox with a white tail","scene":"a green field","pose":"standing in the middle",)"
    R"("objects":"grass","completedAction":"none"})";
constexpr const char* judgmentAnswer =
    R"(identityConsistent":true,"sceneConsistent":true,"stateSatisfied":true,"confidence":0.9,"correction":""})";

// The planner: one storyboard call whatever it is asked, its vocabulary learnt from the
// planning request so that the prompt stays short.
void writePlanner(const fs::path& weights) {
    longvideo::VideoStoryboardGeneration::Inputs inputs;
    inputs.prompt = longDescription;
    inputs.targetSegments = 2;
    inputs.contextTexts = std::vector<std::string>{inputs.prompt};
    inputs.segmentSeconds = 6;
    auto settings = assistant::GenerationSettings::standard();
    settings.contextSize = 8192;
    const auto request = longvideo::VideoStoryboardGeneration::makeRequest(inputs, settings);
    fixtures::TokenScript script;
    script.contextLength = 8192;
    script.corpus = {request.system, request.messages.front().content, request.turnBlock->text};
    std::vector<std::string> used;
    script.pieces = {"<tool_call>"};
    for (auto& piece : fixtures::uniquePieces(
             std::string(R"({"name":"video.storyboard","arguments":)") + storyboardArguments + "}", used))
        script.pieces.push_back(std::move(piece));
    script.pieces.push_back("</tool_call>");
    fixtures::writeScriptedQwen2(weights, script);
}

// The vision model: after `{"` it describes the scene (the answers below go on from there); where the answer's grammar asks for a
// judgment instead, it takes its second choice and accepts. Its vocabulary is learnt from the
// observer's prompts, which fit its context then.
void installTinyVisionPack(const fs::path& pack) {
    namespace observer = longvideo::VideoContinuityObserver;
    fs::create_directories(pack);
    const auto& asset = llm::VisionModelAsset::standard();
    fixtures::TokenScript script;
    script.corpus = {observer::describePrompt(longvideo::VideoContinuityStage::opening),
                     observer::describePrompt(longvideo::VideoContinuityStage::segment),
                     observer::judgmentPrompt(
                         R"({"camera":"Fixed wide shot.","candidateObserved":{"completedAction":"none",)"
                         R"("objects":"grass","pose":"standing in the middle","scene":"a green field",)"
                         R"("subject":"a red fox with a white tail"},"expectedCandidate":"Put the fox on the left.",)"
                         R"("identity":"Same red fox.","scene":"Same green field.","stage":"segment"})")};
    std::vector<std::string> used{"{\""};
    script.pieces = {"{\""};
    for (auto& piece : fixtures::uniquePieces(sceneAnswer, used)) script.pieces.push_back(std::move(piece));
    auto& judging = script.paths.emplace_back(std::vector<std::string>{"{\""});
    for (auto& piece : fixtures::uniquePieces(judgmentAnswer, used)) judging.push_back(std::move(piece));
    const auto model = fixtures::writeScriptedQwen2(pack / asset.modelPath, script);
    const int width = static_cast<int>((model.vocabularySize + 31) / 32 * 32);
    fixtures::writeTinyMlpProjector(pack / asset.projectorPath, width);
    pinTinyPack(pack, media::visionPack());
}

// Random weights judge each picture at random, so a guide frame could be refused as unsafe
// depending on the last bit of a drawing. The pooled picture features are made constant (their
// norm's scale zeroed, its offset chosen), so every picture scores alike, and the offset is one
// under which the swimwear labels stay below the safety thresholds.
void calmTinyClassifier(const fs::path& pack) {
    const fs::path file = pack / "model.safetensors";
    std::string bytes = readFile(file);
    std::uint64_t headerSize = 0;
    std::memcpy(&headerSize, bytes.data(), sizeof headerSize);
    const auto header = nlohmann::json::parse(bytes.substr(8, headerSize));
    const auto place = [&](const char* key) {
        const auto& entry = header.at(key);
        EXPECT_EQ(entry.at("dtype"), "F32");
        return 8 + headerSize + entry.at("data_offsets")[0].get<std::size_t>();
    };
    const auto width = header.at("vision_model.post_layernorm.bias").at("shape")[0].get<std::size_t>();
    const platform::Picture picture{64, 64, false, std::vector<std::uint8_t>(64 * 64 * 3, 128)};
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::vector<float> scale(width, 0.0f), offset(width);
        for (auto& value : offset) value = normal(random);
        std::memcpy(bytes.data() + place("vision_model.post_layernorm.weight"), scale.data(), width * 4);
        std::memcpy(bytes.data() + place("vision_model.post_layernorm.bias"), offset.data(), width * 4);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const clip::ClipPictureClassifier classifier(pack, clip::pictureLabelPrompts());
        bool calm = true;
        for (const auto& [label, confidence] : classifier.classify(picture))
            if (label == "swimsuit" || label == "sunbathing") calm = calm && confidence < 0.2f;
        if (calm) return;
    }
    FAIL() << "no offset keeps the tiny picture check below its thresholds";
}

// The tiny picture check; its preprocessor settings, which the classifier does not read, cut to
// what fits the pinned file's size.
void installTinyClassifier(const fs::path& pack) {
    fs::create_directories(pack);
    for (const auto& entry : fs::directory_iterator(fs::path(MORAVEL_CLIP_FIXTURES) / "tiny-clip"))
        if (entry.path().filename() != "preprocessor_config.json")
            fs::copy_file(entry.path(), pack / entry.path().filename());
    std::ofstream(pack / "preprocessor_config.json")
        << R"({"crop_size":{"height":64,"width":64},"image_mean":[0.48145466,0.4578275,0.40821073],)"
           R"("image_std":[0.26862954,0.26130258,0.27577711],"size":{"shortest_edge":64}})";
    calmTinyClassifier(pack);
    pinTinyPack(pack, models::pictureCheckPack());
}

// Everything the long-video road needs, and the installed host that reads it.
fs::path installLongVideoHost(const TempDir& dir) {
    const fs::path media = dir / "models" / "media";
    installTinyVideoPack(media / models::ltxVideo2BPack().id);
    image::testing::writeTinyBonsaiFolder(media / models::bonsaiPack().id, 3);
    pinTinyPack(media / models::bonsaiPack().id, models::bonsaiPack());
    sana::testing::writeTinyPack(media / models::sanaSprintPack().id);
    pinTinyPack(media / models::sanaSprintPack().id, models::sanaSprintPack());
    installTinyVisionPack(media / media::visionPack().id);
    installTinyClassifier(media / models::pictureCheckPack().id);
    return installHostWithTinyModel(dir / "prefix", dir / "models", "moravel-speed", writePlanner);
}

// The stored state of the one video job below `data`, once `ready` says it is far enough.
std::optional<longvideo::VideoJobState> storedState(const fs::path& data) {
    const auto file = findFile(data, "state.json");
    if (!file) return std::nullopt;
    try {
        return nlohmann::json::parse(readFile(*file)).get<longvideo::VideoJobState>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class HeadlessHostLongVideo : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::quietLlamaLog();
        auto& settings = platform::Settings::standard();
        settings.setInteger(platform::settings_keys::port, port_);
        settings.setString(platform::settings_keys::hostID, hostID_);
        program_ = installLongVideoHost(dir_);
    }

    std::string target() const {
        return "--host 127.0.0.1 --port " + std::to_string(port_) + " --state " + (dir_ / "phone").string();
    }

    // Pairs a new host, starts the long video and kills the host once `far` holds of the stored
    // job. Returns the job's id.
    std::string startAndKill(const std::function<bool(const longvideo::VideoJobState&)>& far,
                             const std::string& errors) {
        HeadlessHost host(program_, dir_ / errors);
        EXPECT_TRUE(host.running());
        if (!paired_) {
            EXPECT_EQ(run(phoneTool("pair " + target() + " --code " + host.code() + " --host-id " + hostID_)).status, 0);
            paired_ = true;
        }
        auto job = std::async(std::launch::async, [&] {
            return run(phoneTool("job " + target() + " --kind video.generate --params " +
                                 R"('{"prompt":")" + longDescription + R"(","seconds":6,"aspect":"square"}')" +
                                 " --out " + (dir_ / "out").string()));
        });
        const bool reached = eventually(
            [&] {
                if (job.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
                const auto state = storedState(data_);
                return state && far(*state);
            },
            std::chrono::minutes(5));
        if (job.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            ADD_FAILURE() << "the job ended early: " << job.get().text << readFile(dir_ / errors);
            return {};
        }
        EXPECT_TRUE(reached) << readFile(dir_ / errors);
        EXPECT_EQ(::kill(host.pid(), SIGKILL), 0);
        const auto killed = job.get();
        EXPECT_EQ(killed.text.find("job.done"), std::string::npos) << killed.text;
        return jobIdIn(killed.text);
    }

    // A new host, the phone attached to the job until it ends; `during` may kill that host.
    Output attach(const std::string& jobID, const std::string& errors, const fs::path& out,
                  const std::function<void(HeadlessHost&)>& during = {}) {
        HeadlessHost host(program_, dir_ / errors);
        EXPECT_TRUE(host.running());
        host.waitForCodes(1);  // listening
        auto attached = std::async(std::launch::async, [&] {
            return run(phoneTool("attach " + target() + " --out " + out.string() + " " + jobID));
        });
        if (during) during(host);
        return attached.get();
    }

    TempDir dir_{"long-video-e2e"};
    const std::string hostID_ = "11111111-2222-4333-8444-888888888888";
    const std::uint16_t port_ = static_cast<std::uint16_t>(freePort());
    ModelsFolder models_{dir_ / "models"};
    const fs::path data_ = std::getenv("XDG_DATA_HOME");
    fs::path program_;
    bool paired_ = false;
};

void expectPlannedVideo(const fs::path& video, const longvideo::VideoJobState& plan) {
    const auto probed = longvideo::testing::probeVideo(video);
    ASSERT_TRUE(probed) << video;
    EXPECT_EQ(probed->codec, "h264");
    EXPECT_EQ(probed->width, plan.width);
    EXPECT_EQ(probed->height, plan.height);
    EXPECT_EQ(probed->frames, plan.targetSegments * plan.framesPerSegment.value_or(0) + 1);
    EXPECT_EQ(probed->frameRate, "24/1");
    for (const auto& type : probed->pictureTypes) EXPECT_NE(type, "B");
}

double secondsIn(const std::string& text, const std::string& label) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(label + " ([0-9.]+) s"))) return -1;
    return std::stod(found[1]);
}

// A host killed between the parts of a long video, and a restart that finishes it. Then the same
// stored job a second time, killed inside its second part: the host that resumes it ends with the
// video whose second part was made in one go. (One set-up and one first part serve both runs;
// a job interrupted three times is given up, so each run has at most two kills.)
TEST_F(HeadlessHostLongVideo, AVideoKilledBetweenOrInsideItsPartsEndsAsTheUninterruptedOne) {
    std::optional<longvideo::VideoJobState> between;
    const auto jobID = startAndKill(
        [&](const longvideo::VideoJobState& state) {
            if (state.doneSegments != 1) return false;
            between = state;
            return true;
        },
        "stderr-1.txt");
    ASSERT_EQ(jobID.size(), 36u);
    ASSERT_TRUE(between);
    EXPECT_EQ(between->targetSegments, 2);
    ASSERT_TRUE(between->storyboard);
    EXPECT_EQ(between->storyboard->beats.size(), 2u);
    const fs::path stored = dir_ / "stored-data";
    fs::copy(data_, stored, fs::copy_options::recursive);

    const auto logBefore = readFile(app::hostLogFilePath()).size();
    const auto whole = attach(jobID, "stderr-2.txt", dir_ / "whole");
    EXPECT_EQ(whole.status, 0) << whole.text << readFile(dir_ / "stderr-2.txt");
    EXPECT_NE(whole.text.find("\"type\":\"job.done\""), std::string::npos) << whole.text << readFile(dir_ / "stderr-2.txt");
    ASSERT_TRUE(fs::exists(dir_ / "whole" / "video.mp4")) << readFile(dir_ / "stderr-2.txt");
    expectPlannedVideo(dir_ / "whole" / "video.mp4", *between);

    // The report of the restarted run: the whole video, and the one part this run made, whose
    // phases fit in its time, which fits in the job's.
    const std::string log = readFile(app::hostLogFilePath()).substr(logBefore);
    const auto frames = std::to_string(2 * between->framesPerSegment.value_or(0) + 1);
    std::smatch line;
    ASSERT_TRUE(std::regex_search(log, line, std::regex("video 2B 384x384 at [0-9]+ fps, " + frames +
                                                        " frames, 2 of 2 parts: [^\n]*")))
        << log;
    const double total = secondsIn(line.str(), "parts:");
    EXPECT_EQ(log.find("video part 1:"), std::string::npos) << log;
    std::smatch part;
    ASSERT_TRUE(std::regex_search(log, part, std::regex("video part 2: [^\n]*"))) << log;
    const std::string partLine = part.str();
    EXPECT_NE(partLine.find("; 8 steps "), std::string::npos) << partLine;
    double phases = 0;
    for (const char* label : {"picture", "load", "steps", "decode", "join", "frames", "write"}) {
        const double seconds = secondsIn(partLine, label);
        EXPECT_GE(seconds, 0) << label << " in " << partLine;
        phases += seconds;
    }
    const double partSeconds = secondsIn(partLine, "part 2:");
    // Each figure is rounded to a hundredth.
    EXPECT_LE(phases, partSeconds + 0.005 * 8) << partLine;
    EXPECT_LE(partSeconds, total) << log;

    for (const auto& entry : fs::directory_iterator(data_)) fs::remove_all(entry.path());
    fs::copy(stored, data_, fs::copy_options::recursive);
    std::optional<longvideo::VideoJobState> inside;
    const auto killed = attach(jobID, "stderr-3.txt", dir_ / "killed", [&](HeadlessHost& host) {
        // The second part's guide frame is accepted: its frames are being made.
        EXPECT_TRUE(eventually(
            [&] {
                inside = storedState(data_);
                return inside && inside->doneSegments == 1 && findFile(data_, "guide-0001.png").has_value();
            },
            std::chrono::minutes(5)))
            << readFile(dir_ / "stderr-3.txt");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(findFile(data_, "body-0001.mp4").has_value());
        EXPECT_EQ(::kill(host.pid(), SIGKILL), 0);
    });
    EXPECT_EQ(killed.text.find("job.done"), std::string::npos) << killed.text;

    const auto resumed = attach(jobID, "stderr-4.txt", dir_ / "resumed");
    EXPECT_NE(resumed.text.find("\"type\":\"job.done\""), std::string::npos)
        << resumed.text << readFile(dir_ / "stderr-4.txt");
    ASSERT_TRUE(fs::exists(dir_ / "resumed" / "video.mp4"));
    ASSERT_TRUE(inside);
    expectPlannedVideo(dir_ / "resumed" / "video.mp4", *inside);
    EXPECT_TRUE(readFile(dir_ / "whole" / "video.mp4") == readFile(dir_ / "resumed" / "video.mp4"))
        << "the resumed video differs from the one whose second part was made in one go";
}

}  // namespace
}  // namespace moravel
