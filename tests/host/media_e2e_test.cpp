// The media service of the real host program, with a tiny chat model and projector installed
// in the test's own folders under a catalog that names them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/host_log.h"
#include "fixtures/test_pictures.h"
#include "fixtures/tiny_gguf.h"
#include "host_process.h"
#include "media/picture_files.h"
#include "models/host_models.h"
#include "platform/settings.h"
#include "support/temp_dir.h"
#include "test_drawing.h"
#include "wire/host_file.h"

namespace moravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// What the test needs of the installed model: the catalog id to pass to the phone tool, and the
// projector's path so that it can be deleted later while the host runs.
struct LookingModel {
    std::string id;
    fs::path projector;
};

// The catalog's chat model with a projector becomes a tiny one in the models folder.
LookingModel installTinyLookingModel(const fs::path& share, const fs::path& modelsFolder) {
    // Parsed with the key order kept, so the catalog written back below has its entries and fields
    // in the order the installed one had.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(std::ifstream(share / "ModelManifest.json"));
    for (auto& entry : manifest["models"]) {
        // Entries without a projector stay as they are, and the return at the end of the loop body
        // means that just the first entry with one is replaced.
        if (!entry.contains("projector")) continue;
        const fs::path weights = modelsFolder / entry["filename"].get<std::string>();
        const fs::path projector = modelsFolder / entry["projector"]["filename"].get<std::string>();
        fs::create_directories(modelsFolder);
        // A scripted model that answers "A cat", at the catalog's default context of 4096.
        fixtures::TokenScript script;
        // The reply is split over two pieces, so the "A cat" the test looks for has to be put
        // together from more than one token.
        script.pieces = {"A", " cat"};
        script.contextLength = 8192;
        const auto model = fixtures::writeScriptedQwen2(weights, script);
        // The vocabulary size is rounded up to a multiple of 32: 33 becomes (33 + 31) / 32 * 32 =
        // 64, while 32 stays 32 because the division drops the remainder.
        fixtures::writeTinyMlpProjector(projector, static_cast<int>((model.vocabularySize + 31) / 32 * 32));
        pin(entry, weights);
        // Read after pin has handled the entry, so the memory the catalog asks for is no more than
        // the entry's own size and a small machine can still run the test.
        entry["minimumAvailableBytes"] = entry["bytes"];
        pin(entry["projector"], projector);
        // The loop variable is a reference into the manifest, so this dump holds the edits made
        // above. The temporary stream closes at the end of the statement, which puts the whole
        // catalog on disk before the caller starts the host.
        std::ofstream(share / "ModelManifest.json") << manifest.dump(2);
        return {entry["id"].get<std::string>(), projector};
    }
    // Reached when no entry has a projector. Throwing fails the test here with a clear reason
    // instead of later, with a look that has no model to ask for.
    throw std::runtime_error("the catalog has no model with a projector");
}

// The order carries the test: settings, program and catalog are put in place before the host
// starts, the phone pairs before it asks anything, and the projector is deleted last, with the
// same host still running.
TEST(HeadlessHostMedia, TheWelcomeFollowsWhatIsInstalledAndTheChatModelLooksAtPhotos) {
    testing::TempDir dir("media-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    ModelsFolder models(dir / "models");
    // The program goes into the test's own prefix first, because the next step rewrites the
    // catalog in that prefix's share folder.
    const fs::path program = installHost(dir / "prefix");
    const auto [modelId, projector] = installTinyLookingModel(dir / "prefix" / "share" / "moravel-host", dir / "models");
    {
        // The picture is encoded as a real PNG because this look is meant to succeed. The block's
        // end drops the pixels and encoded bytes once the file is written.
        const auto picture = fixtures::makeTestPicture(48, 32);
        const auto png = media::encodePNG(platform::RGB8Picture(picture.width, picture.height, picture.pixels));
        std::ofstream(dir / "photo.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    HeadlessHost host(program, dir / "stderr.txt");
    ASSERT_TRUE(host.running());
    const std::string code = host.code();
    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    // Pairing is the one step that needs the code. The later commands name the same state folder
    // through the target and give no code.
    ASSERT_EQ(run(phoneTool("pair " + target + " --code " + code + " --host-id " + hostID)).status, 0);

    // The chat catalog is checked after start-up: wait until the welcome names the model ready.
    Output hello;
    // At most 500 tries with 20 ms between them, so about ten seconds of waiting plus the tool's
    // own time. A hello that fails ends the loop at once, and the assertion after it then shows
    // that output.
    for (int i = 0; i < 500; ++i) {
        hello = run(phoneTool("hello " + target));
        if (hello.status != 0 || hello.text.find(R"("ready":true)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(hello.status, 0) << hello.text;
    EXPECT_NE(hello.text.find(R"("capabilities":["text","look"])"), std::string::npos) << hello.text;

    // The text starts with a space because it is appended straight to the target. It is kept in a
    // variable so that the refused look further down asks exactly the same question.
    const std::string asked = " --model " + modelId + " --photo " + (dir / "photo.png").string() + " 'what is in it?'";
    const auto look = run(phoneTool("look " + target + asked));
    EXPECT_EQ(look.status, 0) << look.text;
    EXPECT_NE(look.text.find("\"type\":\"text.done\""), std::string::npos) << look.text;
    EXPECT_NE(look.text.find("A cat"), std::string::npos) << look.text;
    EXPECT_EQ(look.text.find("\"type\":\"error\""), std::string::npos) << look.text;
    // The phone's output alone would not show a failure that the host recorded on its side, so the
    // host's log is searched as well.
    const std::string log = testing::readFile(app::hostLogFilePath());
    EXPECT_EQ(log.find("chat-model look failed"), std::string::npos) << log;

    // Without its projector the model cannot see: the welcome no longer offers looks.
    fs::remove(projector);
    // There is no waiting loop here: the first hello after the deletion must already leave out
    // looks, without a restart of the host.
    const auto after = run(phoneTool("hello " + target));
    ASSERT_EQ(after.status, 0) << after.text;
    EXPECT_NE(after.text.find(R"("capabilities":["text"])"), std::string::npos) << after.text;
    const auto refused = run(phoneTool("look " + target + asked));
    // The tool's exit status of 1 and the sentence are both checked, so a connection that merely
    // broke would not pass for a refusal.
    EXPECT_EQ(refused.status, 1) << refused.text;
    EXPECT_NE(refused.text.find("Seeing photos is not set up on this Mac."), std::string::npos) << refused.text;
}

// The real server, media service and job runner, with a drawing engine that draws a known picture.
TEST(HeadlessHostMedia, ADrawingJobRunsToItsEndAndItsPictureArrivesIntact) {
    testing::TempDir dir("media-job-e2e");
    const std::string hostID = "11111111-2222-4333-8444-555555555555";
    const auto port = freePort();
    auto& settings = platform::Settings::standard();
    settings.setInteger(platform::settings_keys::port, port);
    settings.setString(platform::settings_keys::hostID, hostID);
    // The folder stays empty. The test host hands out its path without looking inside, so no
    // weights are needed.
    fs::create_directories(dir / "pack");
    // The pack folder is the one argument that the test host accepts, and it exits with a usage
    // line when the count differs.
    HeadlessHost host(MEDIA_TEST_HOST, dir / "stderr.txt", {(dir / "pack").string()});
    ASSERT_TRUE(host.running());
    const std::string state = (dir / "phone").string();
    const std::string target = "--host 127.0.0.1 --port " + std::to_string(port) + " --state " + state;
    ASSERT_EQ(run(phoneTool("pair " + target + " --code " + host.code() + " --host-id " + hostID)).status, 0);

    const auto job = run(phoneTool("job " + target + " --kind image.generate --params " +
                                   R"('{"prompt":"a red apple on a wooden table","seed":7}')" + " --out " +
                                   (dir / "out").string()));
    // Asserted rather than expected, since without a finished job there is no picture to compare
    // below.
    ASSERT_EQ(job.status, 0) << job.text;
    EXPECT_NE(job.text.find("\"type\":\"job.done\""), std::string::npos) << job.text;
    EXPECT_NE(job.text.find("\"type\":\"job.progress\""), std::string::npos) << job.text;

    // The picture is the engine's, square at 512 for this engine, with the seed asked for.
    const auto expected = media::encodePNG(testing::testDrawing(512, 512, 7));
    // The expected picture is written to disk too, so that both sides go through the same file
    // hashing with the same name and media type and can differ in their bytes alone.
    const fs::path reference = dir / "expected.png";
    std::ofstream(reference, std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    const auto want = wire::sha256HexOfFile("image.png", "image/png", reference);
    // Checked before hashing, so that a missing download shows the job's output instead of an
    // error about a file.
    ASSERT_TRUE(fs::exists(dir / "out" / "image.png")) << job.text;
    const auto got = wire::sha256HexOfFile("image.png", "image/png", dir / "out" / "image.png");
    EXPECT_EQ(got.sha256, want.sha256);
    EXPECT_EQ(got.bytes, want.bytes);
    // The comparison above shows that the right bytes arrived; this one shows that the tool's
    // output also carries their digest.
    EXPECT_NE(job.text.find(want.sha256), std::string::npos) << "the host announces the digest it sent: " << job.text;
}

}  // namespace
}  // namespace moravel
