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
    const fs::path first = drawTheSameAppleTwice(
        dir.path(), [](const fs::path& media) { installTinyBonsaiPack(media / models::bonsaiPack().id); });
    ASSERT_TRUE(fs::exists(first));
    // A square picture when no aspect is asked for, at the drawing size of 512.
    const auto picture = platform::loadPicture(first);
    EXPECT_EQ(picture.width, 512);
    EXPECT_EQ(picture.height, 512);
}

}  // namespace
}  // namespace moravel
