/*
 * Checks three steps in the life of a host model: resolving the models directory from the
 * settings, turning the bundled manifest into models, and refreshing a model against its file on
 * disk. Settings, manifests, weights and the verification cache are made in temporary directories;
 * the shipped manifest is loaded from its default place. One test redirects XDG_DATA_HOME for the
 * whole process and puts it back.
 */
#include "models/host_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "wire/host_file.h"
#include "models/catalog_fixtures.h"
#include "models/gguf_writer.h"
#include "models/model_catalog.h"
#include "models/verification_cache.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace moravel::models {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ModelsDirectory, FromTheSetting) {
    moravel::testing::TempDir dir;
    platform::Settings settings(dir / "settings.json");
    const fs::path fallback = platform::dataDirectory() / "Models";
    // HOME and, further down, XDG_DATA_HOME must be set when this test runs, because neither a
    // path nor a string can be built from a null pointer.
    const fs::path home = std::getenv("HOME");

    // Nothing has been stored yet, so this is the answer for an absent setting.
    EXPECT_EQ(modelsDirectory(settings), fallback);
    struct Case {
        const char* stored;
        fs::path expected;
    };
    const Case cases[] = {
        {"", fallback},
        {"~/Big Models", home / "Big Models"},
        {"~", home},
        {"/srv/models", "/srv/models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        settings.setString(platform::settings_keys::modelsDirectory, c.stored);
        EXPECT_EQ(modelsDirectory(settings), c.expected);
    }
    // Resolving a directory must not create it, even when it was chosen by the user.
    EXPECT_FALSE(fs::exists(home / "Big Models"));

    // The default is only a path: not even the data folder is made for it.
    moravel::testing::TempDir data;
    // Copied into a string before the variable changes, since setenv may invalidate the pointer
    // that getenv returned.
    const std::string savedData = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    settings.setString(platform::settings_keys::modelsDirectory, "");
    // The path has to be computed while the variable points at the temporary directory. The old
    // value is restored before the checks, which use only the stored result.
    const fs::path fresh = modelsDirectory(settings);
    ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    EXPECT_EQ(fresh, data / "MoravelHost" / "Models");
    EXPECT_FALSE(fs::exists(data / "MoravelHost"));
}

TEST(HostModels, MissingManifest) {
    moravel::testing::TempDir dir;
    try {
        loadBundledHostModels(dir.path(), dir / "models");
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below and fails the test as well.
        FAIL();
    } catch (const ModelCatalogError& error) {
        EXPECT_EQ(error.errorDescription(),
                  "The model catalog is invalid: ModelManifest.json is missing from the host bundle");
    }
}

TEST(HostModels, LoadKeepsCatalogOrderUnrefreshed) {
    moravel::testing::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the manifest is flushed
    // and closed before it is loaded.
    std::ofstream(dir / "ModelManifest.json")
        << testing::manifest({testing::specJSON("c"), testing::specJSON("a"), testing::specJSON("b")});
    const auto models = loadBundledHostModels(dir.path(), dir / "models");
    ASSERT_EQ(models.size(), 3u);
    // The order c, a, b is neither ascending nor descending, so a loader that sorted by id would
    // fail here.
    const char* ids[] = {"c", "a", "b"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(models[i].spec.id, ids[i]);
        EXPECT_EQ(models[i].weights, dir / "models" / (std::string(ids[i]) + ".gguf"));
        // Loading leaves readiness and format unset; they are filled in by refreshed, which looks
        // at the file.
        EXPECT_FALSE(models[i].ready);
        EXPECT_FALSE(models[i].format);
    }
}

TEST(HostModels, ShippedManifestLoadsFromTheResourcesFolder) {
    const auto models = loadBundledHostModels();
    ASSERT_EQ(models.size(), 3u);
    // Only the path is compared, so the weights need not be present on the machine.
    EXPECT_EQ(models[0].weights, modelsDirectory() / "Qwen3-4B-Q4_K_M.gguf");
}

TEST(HostModels, RefreshReadsReadinessAndFormat) {
    moravel::testing::TempDir dir;
    // The cache file is new for each run, so no earlier verification can make a model ready.
    VerificationCache cache(dir / "verified.json", {[](std::string) {}, {}});
    struct Case {
        const char* name;
        std::optional<std::string> architecture;  // nothing: not a GGUF file
        bool rightSize;
        bool ready;
        std::optional<PromptFormat> format;
    };
    // Only the exact text "gemma4" selects the gemma format here; "Gemma4" and "llama" are
    // readable architectures and get qwen. A file that is not GGUF has no format but can still be
    // ready, and one of the wrong size has a format without being ready, so the two results are
    // independent.
    const Case cases[] = {
        {"gemma", "gemma4", true, true, PromptFormat::gemma},
        {"qwen", "qwen3", true, true, PromptFormat::qwen},
        {"llama", "llama", true, true, PromptFormat::qwen},
        {"capital gemma", "Gemma4", true, true, PromptFormat::qwen},
        {"not gguf", std::nullopt, true, true, std::nullopt},
        {"wrong size", "gemma4", false, false, PromptFormat::gemma},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / (std::string(c.name) + ".gguf");
        testing::GGUFWriter writer;
        if (c.architecture) {
            writer.head(3, 1).architecture(*c.architecture);
        } else {
            writer.raw("plain bytes");
        }
        writeBytes(file, writer.bytes);
        HostModel model;
        model.weights = file;
        // The expected hash is taken from the file just written, so the hash always matches and
        // only the size, one byte too large in the "wrong size" row, can keep a model from being
        // ready.
        model.spec.sha256 = wire::sha256HexOfFile("", "", file).sha256;
        model.spec.bytes = static_cast<std::int64_t>(writer.bytes.size()) + (c.rightSize ? 0 : 1);
        const auto refreshed = model.refreshed(cache);
        EXPECT_EQ(refreshed.ready, c.ready);
        EXPECT_EQ(refreshed.format, c.format);
        EXPECT_EQ(refreshed.weights, model.weights);
    }

    HostModel missing;
    missing.weights = dir / "absent.gguf";
    missing.spec.bytes = 1;
    // Starts with stale values on purpose: refreshing a model whose file is absent has to clear
    // them, not merely leave the defaults alone.
    missing.ready = true;
    missing.format = PromptFormat::gemma;
    const auto refreshed = missing.refreshed(cache);
    EXPECT_FALSE(refreshed.ready);
    EXPECT_FALSE(refreshed.format);
}

}  // namespace
}  // namespace moravel::models
