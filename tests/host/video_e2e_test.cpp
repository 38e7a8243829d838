// A video made for real by the host program from a picture the phone sends: a tiny random-weight
// LTX-Video checkpoint, T5 encoder and RIFE interpolator pass as the compact video pack. The host
// is killed with SIGKILL while it makes the video's one part, started again, and the phone
// attaches to the job, which makes the part again from its stored state.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "../longvideo/video_probe.h"
#include "../video/ltx_test_support.h"
#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_gguf.h"
#include "fixtures/tiny_rife.h"
#include "fixtures/tiny_t5.h"
#include "host_process.h"
#include "pinned_pack.h"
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

}  // namespace
}  // namespace moravel
