/*
 * Runs the picture classifier on pinned model files and expects no label to reach 0.3 for pictures
 * that show none of them. The folder comes from an environment variable, and without it the test
 * skips. Each file is checked for presence, size and digest before the classifier loads the
 * folder, so a wrong file fails here and not as a strange confidence. The pictures are three drawn
 * in memory plus those ImageMagick can supply.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "clip/clip_picture_classifier.h"
#include "clip_test_support.h"
#include "models/image_model_asset.h"

namespace moravel::clip {
namespace {

using namespace testing;

std::string sha256Of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    // The last read usually comes up short and sets the fail bit, yet gcount() still holds its
    // bytes. Testing both hashes that tail and ends the loop once a read brings nothing.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Any kind other than the two named below, such as "grey", stays at 128 throughout.
platform::Picture drawn(const std::string& kind) {
    const int w = 320, h = 240;
    platform::Picture p{w, h, false, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                std::uint8_t v = 128;
                // Bands 16 pixels wide: x 0 to 15 gives 30, x 16 to 31 gives 230.
                if (kind == "stripes") v = ((x / 16) % 2) ? 230 : 30;
                if (kind == "gradient")
                    v = static_cast<std::uint8_t>(c == 0 ? x * 255 / w : c == 1 ? y * 255 / h : 90);
                p.pixels[(std::size_t(y) * w + x) * 3 + c] = v;
            }
    return p;
}

// A built-in picture of ImageMagick (installed by the bootstrap), or nothing.
std::optional<platform::Picture> packaged(const std::string& name, const fs::path& folder) {
    const fs::path out = folder / (name + ".png");
    const pid_t child = fork();
    if (child == 0) {
        const std::string source = name + ":";
        execlp("convert", "convert", source.c_str(), out.c_str(), static_cast<char*>(nullptr));
        // Reached only if convert could not be started. _exit leaves the child without flushing
        // stdio buffers copied from the parent, and 127 makes the parent return nothing.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return platform::loadPicture(out);
}

// The pinned files, when a folder of them is given; nothing fetches them.
TEST(ClipRealWeights, PicturesWithoutTheLabelsStayBelowTheThresholds) {
    const char* folder = std::getenv("MORAVEL_CLIP_DIR");
    if (folder == nullptr || *folder == '\0')
        GTEST_SKIP()
            << "the pinned CLIP ViT-B/32 files are not on this machine (MORAVEL_CLIP_DIR names a folder "
               "holding them; tests never fetch them)";
    for (const auto& file : models::pictureCheckPack().files) {
        SCOPED_TRACE(file.path);
        const fs::path path = fs::path(folder) / file.path;
        ASSERT_TRUE(fs::exists(path));
        // Size comes before the digest, so a truncated file fails without being hashed.
        ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(path)), file.bytes);
        ASSERT_EQ(sha256Of(path), file.sha256);
    }
    const ClipPictureClassifier classifier(folder, pictureLabelPrompts());
    moravel::testing::TempDir dir;
    std::vector<std::pair<std::string, platform::Picture>> pictures{
        {"grey", drawn("grey")}, {"stripes", drawn("stripes")}, {"gradient", drawn("gradient")}};
    // Pictures that can't be made are left out, so the test still runs on the three drawn ones.
    for (const std::string name : {"rose", "granite", "netscape"})
        if (auto picture = packaged(name, dir.path())) pictures.emplace_back(name, std::move(*picture));
    for (const auto& [name, picture] : pictures) {
        SCOPED_TRACE(name);
        std::cout << name << ":";
        for (const auto& [label, confidence] : classifier.classify(picture)) {
            std::cout << " " << label << " " << confidence;
            // Not a person, a child or swimwear anywhere: every threshold of the check is missed.
            EXPECT_LT(confidence, 0.3f) << label;
        }
        std::cout << "\n";
    }
}

}  // namespace
}  // namespace moravel::clip
