// A living photo made for real by the host program: the tiny random-weight depth model of the
// video tests sits where the media catalogue looks for the depth pack, and the phone tool sends
// a picture to bring to life.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "../longvideo/video_probe.h"
#include "host_process.h"
#include "models/image_model_asset.h"
#include "models/verification_cache.h"
#include "pinned_pack.h"
#include "platform/picture_codec.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The tiny depth model, its configuration holding only what differs from the release's shapes,
// passing as the pinned download of the catalogue's depth pack.
void installTinyDepthPack(const fs::path& pack) {
    const fs::path fixture = fs::path(MORAVEL_VIDEO_FIXTURES) / "depth_anything_tiny";
    fs::create_directories(pack);
    fs::copy_file(fixture / "model.safetensors", pack / "model.safetensors");
    const auto full = nlohmann::json::parse(std::ifstream(fixture / "config.json"));
    nlohmann::json config;
    for (const char* key :
         {"neck_hidden_sizes", "reassemble_hidden_size", "fusion_hidden_size", "head_hidden_size"})
        config[key] = full[key];
    for (const char* key :
         {"hidden_size", "num_attention_heads", "num_hidden_layers", "image_size", "out_indices"})
        config["backbone_config"][key] = full["backbone_config"][key];
    std::ofstream(pack / "config.json", std::ios::binary) << config.dump();
    std::ofstream(pack / "preprocessor_config.json", std::ios::binary) << "{}";
    ::moravel::testing::pinTinyPack(pack, models::depthPack());
}

TEST(HeadlessHostLivingPhoto, APictureSentByThePhoneComesBackAsALoopingVideo) {
    ::moravel::testing::TempDir dir("living-e2e");
    const std::string hostID = "11111111-2222-4333-8444-666666666666";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    installTinyDepthPack(dir / "models" / "media" / models::depthPack().id);
    if (HasFatalFailure()) return;

    // A 330 × 250 picture: the video keeps its size rounded down to multiples of 4.
    platform::Picture picture{330, 250, false, {}};
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 330; ++x)
            for (const int v : {x * 255 / 330, y * 255 / 250, ((x / 11 + y / 11) % 2) * 200})
                picture.pixels.push_back(static_cast<std::uint8_t>(v));
    const auto png = platform::encodePNG(picture);
    std::ofstream(dir / "photo.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string target = phoneTarget(port, dir / "phone");
    pairAndGreet(host, target, hostID, R"("video.animate")");
    if (HasFatalFailure()) return;

    const auto job = run(phoneTool("job " + target + " --kind video.animate --params " +
                                   R"('{"picture":"photo","motion":"push","seconds":2}')" + " --input " +
                                   (dir / "photo.png").string() + " --out " + (dir / "out").string()));
    EXPECT_EQ(job.status, 0) << job.text;
    EXPECT_NE(job.text.find("\"type\":\"job.done\""), std::string::npos) << job.text;
    EXPECT_EQ(job.text.find("\"type\":\"error\""), std::string::npos) << job.text;
    const auto video = dir / "out" / "video.mp4";
    ASSERT_TRUE(fs::exists(video)) << readFile(dir / "stderr.txt");

    const auto probed = longvideo::testing::probeVideo(video);
    ASSERT_TRUE(probed);
    EXPECT_TRUE(probed->codec == "hevc" || probed->codec == "h264") << probed->codec;
    EXPECT_EQ(probed->width, 328);
    EXPECT_EQ(probed->height, 248);
    EXPECT_EQ(probed->frames, 60);
    EXPECT_EQ(probed->frameRate, "30/1");
    EXPECT_EQ(probed->colorPrimaries, "bt709");
    EXPECT_TRUE(host.alive());
}

}  // namespace
}  // namespace moravel
