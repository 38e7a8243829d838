// A picture drawn for real by the host program with SANA-Sprint: a tiny random-weight SANA pack
// sits where the media catalogue looks for it, and the phone tool asks for a picture twice.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_process.h"
#include "models/image_model_asset.h"
#include "models/verification_cache.h"
#include "pinned_pack.h"
#include "platform/picture_codec.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// A tiny SANA pack, passing as the pinned download of the catalogue's pack.
void installTinySanaPack(const fs::path& pack) {
    sana::testing::writeTinyPack(pack);
    ::moravel::testing::pinTinyPack(pack, models::sanaSprintPack());
}

TEST(HeadlessHostSana, AnImageJobDrawsThePictureAskedForAndTheSameSeedDrawsItAgain) {
    ::moravel::testing::TempDir dir("sana-e2e");
    const fs::path first = drawTheSameAppleTwice(
        dir.path(), [](const fs::path& media) { installTinySanaPack(media / models::sanaSprintPack().id); });
    ASSERT_TRUE(fs::exists(first));
    // A square picture when no aspect is asked for, at SANA-Sprint's large size (Bonsai, absent
    // here, would draw 512).
    const auto picture = platform::loadPicture(first);
    EXPECT_EQ(picture.width, 1024);
    EXPECT_EQ(picture.height, 1024);
}

}  // namespace
}  // namespace moravel
