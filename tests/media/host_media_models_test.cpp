/*
 * Checks how the media catalogue decides which downloads count as installed, which paths they give
 * and which jobs they can serve. A MediaShelf supplies the folders, settings and chat models; the
 * tests change these and compare the answers. Several take the catalogue first and alter the shelf
 * afterwards, so they also hold it to reading the current state instead of remembering an earlier
 * one. The table of jobs then turns pack answers into acceptance or one fixed error.
 */
#include "media/host_media_models.h"

#include <gtest/gtest.h>

#include <atomic>

#include "media_job_fixtures.h"
#include "media_packs.h"
#include "wire/host_error.h"

namespace moravel::media {
namespace {

namespace fs = std::filesystem;
using testing::MediaShelf;

TEST(HostMediaModels, PackReadinessFollowsEveryFileSizeAndDigest) {
    MediaShelf shelf;
    auto catalogue = shelf.catalogue();
    // No listed files means nothing can be missing, so the answer is true even for a folder that
    // does not exist.
    EXPECT_TRUE(catalogue.filesPresent(shelf.root() / "nowhere", {}));
    EXPECT_FALSE(catalogue.packDirectory(models::bonsaiPack()));

    shelf.install(models::bonsaiPack());
    EXPECT_EQ(catalogue.packDirectory(models::bonsaiPack()), shelf.root() / "bonsai-image-4b-ternary");

    const auto& last = models::bonsaiPack().files.back();
    // The digest stays right and just the size is off by one, so a check that compared digests
    // alone would still pass here.
    shelf.place(shelf.root() / models::bonsaiPack().id / last.path, last.bytes - 1, last.sha256);
    EXPECT_FALSE(catalogue.packDirectory(models::bonsaiPack())) << "one byte short";

    // The size is right again and only the digest differs: 64 characters, the length of a SHA-256
    // in hex, but not the listed value.
    shelf.place(shelf.root() / models::bonsaiPack().id / last.path, last.bytes, std::string(64, 'f'));
    EXPECT_FALSE(catalogue.packDirectory(models::bonsaiPack())) << "changed digest";

    EXPECT_FALSE(catalogue.lanceDirectory());
    shelf.installLance();
    EXPECT_EQ(catalogue.lanceDirectory(), shelf.root() / "lance-3b-bf16");
}

TEST(HostMediaModels, MediaRootIsTheModelsFolderWithoutAnExplicitRoot) {
    MediaShelf shelf;
    shelf.settings.setString("ModelsDirectory", shelf.modelsFolder().string());
    EXPECT_EQ(HostMediaModels(std::nullopt, shelf.sources()).mediaRoot(), shelf.modelsFolder() / "media");
}

TEST(HostMediaModels, VideoFilesNameTheRowsCheckpoint) {
    MediaShelf shelf;
    auto catalogue = shelf.catalogue();
    // No pack is installed here, yet the paths come back: naming the files is separate from
    // checking them, so readiness has to be asked for on its own.
    const auto small = catalogue.videoFiles(models::ltxVideo2BPack());
    const auto pack = shelf.root() / "ltx-video-2b-0.9.8-distilled-8bit";
    EXPECT_EQ(small, (LTXVideoFiles{pack / "ltxv-2b-0.9.8-distilled-q8.safetensors",
                                    pack / "t5-v1_1-xxl-encoder-Q4_K_M.gguf", pack / "rife"}));
    EXPECT_EQ(
        catalogue.videoFiles(models::ltxVideo13BPack()).checkpoint,
        shelf.root() / "ltx-video-13b-0.9.8-distilled-6bit" / "ltxv-13b-0.9.8-distilled-q6.safetensors");
}

TEST(HostMediaModels, ReadyChatModelIgnoresHiddenOnes) {
    MediaShelf shelf;
    auto catalogue = shelf.catalogue();
    // The two flags are hidden and weights present. One model fails on the first and the other on
    // the second, so neither counts, and 'shown' is the first to pass both.
    shelf.chatModels = {shelf.chatModel("hidden", true, true), shelf.chatModel("absent", false, false)};
    EXPECT_FALSE(catalogue.hasReadyChatModel());
    shelf.chatModels.push_back(shelf.chatModel("shown", false, true));
    EXPECT_TRUE(catalogue.hasReadyChatModel());
    shelf.chatModels = {};
    EXPECT_FALSE(catalogue.hasReadyChatModel());
}

TEST(HostMediaModels, ProjectorFileNeedsAVerifiedProjector) {
    MediaShelf shelf;
    auto catalogue = shelf.catalogue();
    // 'plain' names no projector and 'blind' has one marked unverified. 'seeing' is hidden and
    // lacks its weights, which projectorFile ignores because it judges the projector alone.
    shelf.chatModels = {shelf.chatModel("plain", false, true),
                        shelf.chatModel("seeing", true, false, "seeing-mmproj.gguf"),
                        shelf.chatModel("blind", false, true, "blind-mmproj.gguf", false)};
    EXPECT_FALSE(catalogue.projectorFile("plain"));
    EXPECT_FALSE(catalogue.projectorFile("blind"));
    EXPECT_FALSE(catalogue.projectorFile("unknown"));
    EXPECT_EQ(catalogue.projectorFile("seeing"), shelf.modelsFolder() / "seeing-mmproj.gguf");
    EXPECT_FALSE(catalogue.hasChatModelWithProjector()) << "the weights of 'seeing' are missing";
    shelf.chatModels[1] = shelf.chatModel("seeing", true, true, "seeing-mmproj.gguf");
    EXPECT_TRUE(catalogue.hasChatModelWithProjector()) << "hidden models count";
}

TEST(HostMediaModels, CheckAvailableByKind) {
    using enum MediaShelf::Pack;
    struct Case {
        const char* name;
        int packs;
        std::optional<std::string> pictureEngine;
        HostJobKind kind;
        const char* params;
        bool storyboard;
        bool ready;
    };
    // Packs are combined as bits, and an empty engine leaves the setting unset. A video without a
    // usable picture must draw its first one, so ltx2 alone fails on "{}" but passes with a.png.
    // At 4 seconds sana is enough for that; at 4.5, or with a storyboard, the job is long and
    // needs bonsai, vision and a chat model together. Values of the wrong type count as absent:
    // "9" as text stays short, and an array for params reads like an empty object.
    const Case cases[] = {
        {"bonsai draws", bonsai, {}, HostJobKind::imageGenerate, "{}", false, true},
        {"bonsai edits", bonsai, {}, HostJobKind::imageEdit, "{}", false, true},
        {"bonsai makes no video", bonsai, {}, HostJobKind::videoGenerate, "{}", false, false},
        {"lance edits", lance, {}, HostJobKind::imageEdit, "{}", false, true},
        {"lance draws only when chosen", lance, {}, HostJobKind::imageGenerate, "{}", false, false},
        {"lance chosen with spaces", lance, " Lance\n", HostJobKind::imageGenerate, "{}", false, true},
        {"bonsai chosen", lance, "bonsai", HostJobKind::imageGenerate, "{}", false, false},
        {"sana does not edit", sana, {}, HostJobKind::imageEdit, "{}", false, false},
        {"video from a picture", ltx2, {}, HostJobKind::videoGenerate, R"({"picture":"a.png"})", false, true},
        {"video must draw", ltx2, {}, HostJobKind::videoGenerate, "{}", false, false},
        {"video picture not a string",
         ltx2,
         {},
         HostJobKind::videoGenerate,
         R"({"picture":1})",
         false,
         false},
        {"13B video draws with sana",
         ltx13 | sana,
         {},
         HostJobKind::videoGenerate,
         R"({"seconds":4})",
         false,
         true},
        {"4.5 s is long", ltx2 | sana, {}, HostJobKind::videoGenerate, R"({"seconds":4.5})", false, false},
        {"seconds as text is short",
         ltx2 | sana,
         {},
         HostJobKind::videoGenerate,
         R"({"seconds":"9"})",
         false,
         true},
        {"storyboard is long", ltx2 | sana, {}, HostJobKind::videoGenerate, "{}", true, false},
        {"long with everything",
         ltx2 | bonsai | vision | chat,
         {},
         HostJobKind::videoGenerate,
         R"({"seconds":8})",
         false,
         true},
        {"long without chat model",
         ltx2 | bonsai | vision,
         {},
         HostJobKind::videoGenerate,
         R"({"seconds":8})",
         false,
         false},
        {"long without vision", ltx2 | bonsai | chat, {}, HostJobKind::videoGenerate, "{}", true, false},
        {"params not an object", ltx2 | sana, {}, HostJobKind::videoGenerate, "[4.5]", false, true},
        {"living photo", depth, {}, HostJobKind::videoAnimate, "{}", false, true},
        {"living photo without depth", sana | bonsai, {}, HostJobKind::videoAnimate, "{}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new shelf for each row keeps one row's packs and settings from making the next one
        // pass.
        MediaShelf shelf;
        shelf.installPacks(c.packs);
        if (c.pictureEngine) shelf.settings.setString("PictureEngine", *c.pictureEngine);
        auto job = testing::makeJob(c.kind, UUID::random(), assistant::JSONValue::parse(c.params));
        if (c.storyboard) job.storyboard = wire::VideoStoryboard{};
        if (c.ready) {
            EXPECT_NO_THROW(shelf.catalogue().checkAvailable(job));
            continue;
        }
        try {
            shelf.catalogue().checkAvailable(job);
            ADD_FAILURE() << "accepted";
        } catch (const wire::HostError& error) {
            // The whole error is compared, request id included, because that id ties the refusal
            // to the job that asked.
            EXPECT_EQ(error,
                      wire::HostError(wire::HostErrorCode::modelMissing,
                                      "The downloads needed for this request are not available on this Mac.",
                                      job.requestId));
        }
    }
}

TEST(HostMediaModels, DepthModelIsThePacksOwnFolder) {
    MediaShelf shelf;
    shelf.install(models::depthPack());
    const auto pack = shelf.root() / "depth-anything-v2-small-f16";
    // The call comes before the folder is counted, so a file it wrote there would raise the count
    // above three.
    EXPECT_EQ(shelf.catalogue().compiledDepthModel(), pack);
    // Nothing is made beside the release's files.
    EXPECT_EQ(std::distance(fs::directory_iterator(pack), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace moravel::media
