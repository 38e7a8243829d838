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
#include "platform/picture_codec.h"
#include "platform/settings.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// The pack's files are pinned at the real model's sizes and digests. Each tiny file is grown to
// its pinned size (white space after a text file, zeros after the rest, which no reader goes
// past), and the host's verification cache learns the pinned digests for exactly these files,
// as it would after hashing a real download once.
void installTinySanaPack(const fs::path& pack) {
    sana::testing::writeTinyPack(pack);
    std::map<std::string, std::string> digests;
    for (const auto& file : models::sanaSprintPack().files) {
        const fs::path path = pack / file.path;
        const auto extension = path.extension();
        if (!fs::exists(path)) {
            std::ofstream(path, std::ios::binary) << "tiny\n";
        } else if (extension == ".json") {
            const auto compact = nlohmann::ordered_json::parse(std::ifstream(path)).dump();
            std::ofstream(path, std::ios::binary | std::ios::trunc) << compact;
        }
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        ASSERT_LE(size, file.bytes) << file.path;
        if (extension == ".json" || extension == ".txt") {
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(file.bytes - size, '\n');
        } else {
            fs::resize_file(path, static_cast<std::uintmax_t>(file.bytes));
        }
        digests[fs::weakly_canonical(path).string()] = file.sha256;
    }
    const auto cacheFile = models::VerificationCache::shared().file();
    models::VerificationCache cache(cacheFile, {[](std::string) {}, [&](const fs::path& file) {
                                                    const auto found = digests.find(file.string());
                                                    return found == digests.end() ? std::string() : found->second;
                                                }});
    for (const auto& file : models::sanaSprintPack().files)
        ASSERT_TRUE(cache.verifyModelFile(pack / file.path, file.sha256, file.bytes)) << file.path;
}

TEST(HeadlessHostSana, AnImageJobDrawsThePictureAskedForAndTheSameSeedDrawsItAgain) {
    ::moravel::testing::TempDir dir("sana-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    installTinySanaPack(dir / "models" / "media" / models::sanaSprintPack().id);
    if (HasFatalFailure()) return;

    HeadlessHost host(dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    ASSERT_EQ(run(phoneTool("pair " + target + " --code " + host.code() + " --host-id " + hostID)).status, 0);
    const auto hello = run(phoneTool("hello " + target));
    ASSERT_EQ(hello.status, 0) << hello.text;
    EXPECT_NE(hello.text.find(R"("image")"), std::string::npos) << hello.text;

    const auto draw = [&](const std::string& out) {
        const auto job = run(phoneTool("job " + target + " --kind image.generate --params " +
                                       R"('{"prompt":"a red apple on a wooden table","seed":7}')" + " --out " +
                                       (dir / out).string()));
        EXPECT_EQ(job.status, 0) << job.text;
        EXPECT_NE(job.text.find("\"type\":\"job.done\""), std::string::npos) << job.text;
        EXPECT_NE(job.text.find("\"type\":\"job.progress\""), std::string::npos) << job.text;
        EXPECT_EQ(job.text.find("\"type\":\"error\""), std::string::npos) << job.text;
        return dir / out / "image.png";
    };
    const fs::path first = draw("first");
    ASSERT_TRUE(fs::exists(first)) << readFile(dir / "stderr.txt");
    // A square picture when no aspect is asked for, at SANA-Sprint's large size (Bonsai, absent
    // here, would draw 512).
    const auto picture = platform::loadPicture(first);
    EXPECT_EQ(picture.width, 1024);
    EXPECT_EQ(picture.height, 1024);

    const fs::path second = draw("second");
    ASSERT_TRUE(fs::exists(second));
    EXPECT_TRUE(readFile(first) == readFile(second)) << "the same seed draws the same picture";
    EXPECT_TRUE(host.alive());
}

}  // namespace
}  // namespace moravel
