// A picture drawn for real by the host program: a tiny random-weight Bonsai folder sits where
// the media catalogue looks for the drawing pack, and the phone tool asks for it twice.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bonsai_test_folder.h"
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
using namespace std::chrono_literals;
using namespace testing;

// A tiny Bonsai folder, passing as the pinned download of the catalogue's pack.
void installTinyBonsaiPack(const fs::path& pack) {
    image::testing::writeTinyBonsaiFolder(pack, 3);
    ::moravel::testing::pinTinyPack(pack, models::bonsaiPack());
}

TEST(HeadlessHostBonsai, AnImageJobDrawsThePictureAskedForAndTheSameSeedDrawsItAgain) {
    ::moravel::testing::TempDir dir("bonsai-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    installTinyBonsaiPack(dir / "models" / "media" / models::bonsaiPack().id);
    if (HasFatalFailure()) return;

    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string target = phoneTarget(port, dir / "phone");
    pairAndGreet(host, target, hostID, R"("image")");
    if (HasFatalFailure()) return;

    const fs::path first = samePictureTwice(
        target, R"(--kind image.generate --params '{"prompt":"a red apple on a wooden table","seed":7}')",
        dir.path(), dir / "stderr.txt");
    ASSERT_TRUE(fs::exists(first));
    // A square picture when no aspect is asked for, at the drawing size of 512.
    const auto picture = platform::loadPicture(first);
    EXPECT_EQ(picture.width, 512);
    EXPECT_EQ(picture.height, 512);
    EXPECT_TRUE(host.alive());
}

}  // namespace
}  // namespace moravel
