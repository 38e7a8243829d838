// A picture changed for real by the host program with Lance: a tiny random-weight Lance folder
// sits where the media catalogue looks for it, and the phone tool sends a photo to change twice.
#include <gtest/gtest.h>

#include <fstream>

#include "host_process.h"
#include "lance_test_folder.h"
#include "models/image_model_asset.h"
#include "pinned_pack.h"
#include "platform/picture_codec.h"
#include "platform/rgb8_picture.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A tiny Lance folder, passing as the pinned download of the catalogue's Lance model.
void installTinyLanceFolder(const fs::path& folder) {
    lance::testing::writeTinyLanceFolder(folder);
    ::moravel::testing::pinTinyPack(folder, models::lanceAsset());
}

// A landscape photo of a gradient.
void writePhoto(const fs::path& file) {
    const int width = 96, height = 64;
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 3), 90});
    const auto png = platform::RGB8Picture(width, height, std::move(rgb)).encodePNG();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

TEST(HeadlessHostLance, AnEditJobChangesThePhotoAndTheSameSeedChangesItAlike) {
    ::moravel::testing::TempDir dir("lance-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    installTinyLanceFolder(dir / "models" / "media" / models::lanceAsset().id);
    if (HasFatalFailure()) return;
    writePhoto(dir / "photo.png");

    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string target = phoneTarget(port, dir / "phone");
    pairAndGreet(host, target, hostID, R"("image.edit")");
    if (HasFatalFailure()) return;

    const fs::path first =
        samePictureTwice(target,
                         R"(--kind image.edit --params '{"instruction":"make it blue","seed":7}' --input )" +
                             (dir / "photo.png").string(),
                         dir.path(), dir / "stderr.txt");
    ASSERT_TRUE(fs::exists(first));
    // The landscape photo is changed at the landscape size.
    const auto picture = platform::loadPicture(first);
    EXPECT_EQ(picture.width, 624);
    EXPECT_EQ(picture.height, 416);
    EXPECT_TRUE(host.alive());
}

}  // namespace
}  // namespace moravel
