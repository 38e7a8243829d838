// The Lance parity check against references recorded from our own runs, perturbed references,
// incomplete reference files, and its comparison and log lines.
#include "lance/lance_parity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lance/lance_error.h"
#include "lance/lance_pipeline.h"
#include "lance_test_folder.h"
#include "platform/rgb8_picture.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

namespace mx = mlx::core;

// Shares one tiny model folder among the tests of the suite, which read it and do not change it.
// The free helper functions below use model() too, so it is public and valid only between the
// suite's set-up and tear-down.
class LanceParityTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        model_ = new moravel::testing::TempDir("lance-parity-model");
        testing::writeTinyLanceFolder(model_->path());
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    static const std::filesystem::path& model() { return model_->path(); }

private:
    // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite.
    static moravel::testing::TempDir* model_;
};

moravel::testing::TempDir* LanceParityTest::model_ = nullptr;

void writeJSON(const std::filesystem::path& file, const nlohmann::json& json) {
    std::ofstream(file, std::ios::binary) << json.dump();
}

// A reference folder recorded from one traced run of our own pipeline, as the reference script
// would write it (with the cached first-step velocities under their own names).
nlohmann::json recordReference(const std::filesystem::path& folder, const std::string& mode,
                               const std::filesystem::path& source = {}) {
    // Uses the same bf16 weights as runLines; another quantization would change the arrays and
    // break the exact match.
    LancePipeline pipeline(LanceParityTest::model(), LanceQuantization::bf16,
                           LancePipeline::Residency::resident);
    LanceTrace trace;
    // The check repeats the run from these values, so they must agree with the literals in the
    // edit and generate requests below: size 256, seed 11 and 2 steps.
    nlohmann::json json{{"text", "a red cat"}, {"size", 256}, {"steps", 2}, {"seed", 11}};
    if (mode == "edit") {
        // The same flat grey value 90 at 32 x 24 that the edit test writes to its PNG. PNG is
        // lossless, so both runs start from equal pixels.
        const std::vector<std::uint8_t> rgb(32 * 24 * 3, 90);
        // The pipeline sees the picture as the check will read it back from the file.
        pipeline.edit({"a red cat", rgb, 32, 24, 256, 256, 11, 2, 4.0f, 3.5f, false}, &trace, {}, {});
        json["source"] = source.string();
    } else {
        pipeline.generate({"a red cat", 256, 256, 11, 2, 4.0f, 3.5f}, &trace, {}, {});
    }
    std::unordered_map<std::string, mx::array> arrays(trace.arrays.begin(), trace.arrays.end());
    // A trace has no separate cached velocities, so the reference stores the plain ones a second
    // time. The check then has to reach the same numbers on its cached path.
    arrays.insert_or_assign("v_cond0_cached", trace.arrays.at("v_cond0"));
    arrays.insert_or_assign("v_uncond0_cached", trace.arrays.at("v_uncond0"));
    mx::save_safetensors((folder / "reference.safetensors").string(), arrays);
    json["tokens"] = {{"cond", trace.tokens.at("cond")}, {"uncond", trace.tokens.at("uncond")}};
    writeJSON(folder / "reference.json", json);
    // Returned so that a test can alter the description and write it again.
    return json;
}

// Runs the check on the shared model and collects its log lines in order; the report is copied out
// when the caller passes a place for it.
std::vector<std::string> runLines(const std::string& mode, const std::filesystem::path& reference,
                                  LanceParity::Report* report = nullptr) {
    std::vector<std::string> lines;
    const auto r = LanceParity::run(mode, LanceParityTest::model(), reference, LanceQuantization::bf16,
                                    [&](const std::string& line) { lines.push_back(line); });
    if (report) *report = r;
    return lines;
}

// Turns a LanceError into its text so that failures can be compared as strings. Other exceptions
// pass through and fail the test.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const LanceError& e) {
        return e.description();
    }
    return "no error";
}

TEST_F(LanceParityTest, OurOwnRunPassesAndAPerturbedOneFails) {
    moravel::testing::TempDir reference("lance-parity-ref");
    nlohmann::json json = recordReference(reference.path(), "draw");

    LanceParity::Report report;
    const std::vector<std::string> lines = runLines("draw", reference.path(), &report);
    EXPECT_TRUE(report.passed());
    EXPECT_TRUE(report.tokensMatch);
    EXPECT_EQ(report.mode, "draw");
    std::vector<std::string> names;
    for (const auto& stage : report.stages) names.push_back(stage.name);
    // Our arrays in ascending order, then the two cached velocities.
    EXPECT_EQ(names,
              (std::vector<std::string>{"cond_k0", "cond_v0", "final_latent", "image", "noise", "solver0_out",
                                        "solver0_velocity", "uncond_k0", "uncond_v0", "v_cond0", "v_uncond0",
                                        "v_cond0_cached", "v_uncond0_cached"}));
    // Matching token lists write no line of their own, so there is one line for each stage.
    ASSERT_EQ(lines.size(), names.size());
    for (const auto& line : lines) EXPECT_EQ(line.rfind("ok   ", 0), 0u) << line;
    ASSERT_TRUE(report.stages[3].psnr);
    // Identical images would give an infinite PSNR. The error is held at 1e-6 or more, which makes
    // the best value about 168.1 dB.
    EXPECT_FLOAT_EQ(*report.stages[3].psnr, 20.0f * std::log10(255.0f / 1e-6f));

    // The noise moved by 0.5 everywhere, one array the reference lacks, and another uncond list.
    auto arrays = mx::load_safetensors((reference.path() / "reference.safetensors").string()).first;
    arrays.insert_or_assign("noise", mx::add(arrays.at("noise"), mx::array(0.5f)));
    // An array the reference does not have is left out of the comparison: it produces no stage and
    // no failure.
    arrays.erase("final_latent");
    mx::save_safetensors((reference.path() / "reference.safetensors").string(), arrays);
    // One more id makes the reference list longer than ours by one, which the TOKENS line must
    // report.
    json["tokens"]["uncond"].push_back(1);
    writeJSON(reference.path() / "reference.json", json);

    const std::vector<std::string> perturbed = runLines("draw", reference.path(), &report);
    EXPECT_FALSE(report.passed());
    EXPECT_FALSE(report.tokensMatch);
    // Taken after the extra id was added, so this is the reference's length and ours is one less.
    const std::size_t uncond = json["tokens"]["uncond"].size();
    ASSERT_EQ(perturbed.size(), names.size());  // one TOKENS line, one stage fewer
    EXPECT_EQ(perturbed[0], "TOKENS uncond differ: ours " + std::to_string(uncond - 1) + ", reference " +
                                std::to_string(uncond));
    const auto noise = std::find_if(perturbed.begin(), perturbed.end(), [](const std::string& l) {
        return l.find(" noise: ") != std::string::npos;
    });
    ASSERT_NE(noise, perturbed.end());
    // Only the start is compared, because the relative error that follows depends on the noise
    // values. The noise has tolerance 0, so it must match exactly.
    EXPECT_EQ(noise->rfind("FAIL noise: maxAbs 0.5", 0), 0u) << *noise;
    EXPECT_NE(noise->find("(tolerance 0)"), std::string::npos) << *noise;
    // One FAIL line shows that the altered noise was compared but not fed into the run; otherwise
    // the later stages would have drifted too. The token mismatch has its own prefix and is not
    // counted here.
    EXPECT_EQ(std::count_if(perturbed.begin(), perturbed.end(),
                            [](const std::string& l) { return l.rfind("FAIL", 0) == 0; }),
              1);
    for (const auto& stage : report.stages) EXPECT_NE(stage.name, "final_latent");
}

TEST_F(LanceParityTest, AnEditOfOurOwnPasses) {
    moravel::testing::TempDir reference("lance-parity-edit");
    const std::filesystem::path source = reference.path() / "source.png";
    const std::vector<std::uint8_t> bytes =
        platform::RGB8Picture(32, 24, std::vector<std::uint8_t>(32 * 24 * 3, 90)).encodePNG();
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The source picture must be on disk before the check runs, since reference.json holds its
    // path and not its pixels.
    recordReference(reference.path(), "edit", source);
    LanceParity::Report report;
    const std::vector<std::string> lines = runLines("edit", reference.path(), &report);
    EXPECT_TRUE(report.passed());
    // These two stages belong to an edit and are absent from the list of a drawing run.
    for (const char* name : {"src", "z_clean"})
        EXPECT_TRUE(std::any_of(report.stages.begin(), report.stages.end(), [&](const LanceParity::Stage& s) {
            return s.name == name;
        })) << name;
    for (const auto& line : lines) EXPECT_EQ(line.rfind("ok   ", 0), 0u) << line;
}

TEST_F(LanceParityTest, IncompleteReferences) {
    moravel::testing::TempDir reference("lance-parity-bad");
    // The array file is readable, so in the cases below the refusal can come from reference.json
    // alone.
    mx::save_safetensors((reference.path() / "reference.safetensors").string(),
                         std::unordered_map<std::string, mx::array>{{"noise", mx::zeros({2})}});
    const nlohmann::json complete{{"text", "a"},
                                  {"size", 256},
                                  {"steps", 1},
                                  {"seed", 1},
                                  {"tokens", {{"cond", {1, 2}}, {"uncond", {1}}}}};
    const std::string incomplete = "Unusable model weights: reference.json is incomplete.";
    const auto without = [&](const char* key) {
        nlohmann::json j = complete;
        j.erase(key);
        return j;
    };
    // Like without, works on a copy, so each case differs from the complete description in one
    // key.
    const auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json j = complete;
        j[key] = std::move(value);
        return j;
    };
    const struct {
        const char* what;
        nlohmann::json json;
    } cases[] = {
        {"seed a string", with("seed", "1")},
        {"negative seed", with("seed", -1)},
        {"no tokens", without("tokens")},
        {"no text", without("text")},
        {"size a fraction", with("size", 256.5)},
        {"token list of strings", with("tokens", {{"cond", {"a"}}})},
        {"an array", nlohmann::json::array()},
    };
    // No model folder at all: the reference is refused before any model is touched.
    const std::filesystem::path noModel = reference.path() / "no-model";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeJSON(reference.path() / "reference.json", c.json);
        EXPECT_EQ(errorText([&] {
                      LanceParity::run("draw", noModel, reference.path(), LanceQuantization::bf16, {});
                  }),
                  incomplete);
    }

    writeJSON(reference.path() / "reference.json", complete);
    EXPECT_EQ(
        errorText([&] { LanceParity::run("edit", noModel, reference.path(), LanceQuantization::bf16, {}); }),
        "Missing model file config.json.");  // the pipeline comes first
    // With a real model the pipeline opens, and then the missing source is reported. The key
    // matters to an edit alone, so the description counted as complete until here.
    EXPECT_EQ(
        errorText([&] { LanceParity::run("edit", model(), reference.path(), LanceQuantization::bf16, {}); }),
        "Unusable model weights: reference.json lacks source.");
    // This folder has neither reference file, and the array file is the one reported.
    EXPECT_EQ(errorText([&] {
                  LanceParity::run("draw", model(), reference.path() / "elsewhere", LanceQuantization::bf16,
                                   {});
              }),
              "Missing model file reference.safetensors.");
}

TEST(LanceParityCompare, MeasuresAndWritesItsLine) {
    const mx::array ours = mx::array({3.0f, -4.0f}, {1, 2});
    const LanceParity::Stage zeros = LanceParity::compare(ours, mx::zeros({1, 2}), "z", false, 1e-4f);
    // The differences are 3 and -4: the largest magnitude is 4, and the rms is the root of (9 +
    // 16) / 2 = 12.5. An all-zero reference has no size to divide by, so the relative error falls
    // back to that plain rms.
    EXPECT_FLOAT_EQ(zeros.maxAbs, 4.0f);
    EXPECT_FLOAT_EQ(zeros.relRMS, std::sqrt(12.5f));  // the plain rms of ours
    EXPECT_FALSE(zeros.psnr);
    EXPECT_FALSE(zeros.passed());

    const LanceParity::Stage same = LanceParity::compare(ours, ours, "noise", false, 0.0f);
    // The tolerance is inclusive, so a difference of 0 passes a tolerance of 0.
    EXPECT_TRUE(same.passed());
    EXPECT_EQ(LanceParity::logLine(same), "ok   noise: maxAbs 0 relRMS 0 (tolerance 0)");
    EXPECT_EQ(LanceParity::logLine({"image", 2.5f, 0.125f, 30.5f, 0.02f}),
              "FAIL image: maxAbs 2.5 relRMS 0.125 PSNR 30.5 dB (tolerance 0.02)");
    // The largest difference is within the tolerance but the relative rms of 0.1 is not, and the
    // stage fails: both measures have to fit.
    EXPECT_EQ(LanceParity::logLine({"x", 1e-5f, 0.1f, std::nullopt, 1e-4f}),
              "FAIL x: maxAbs 1e-05 relRMS 0.1 (tolerance 1e-04)");

    // Both arrays hold two elements and would broadcast, yet differing shapes are an error before
    // anything is measured.
    EXPECT_EQ(errorText([&] { LanceParity::compare(ours, mx::zeros({2}), "final_latent", false, 0.01f); }),
              "Unusable model weights: final_latent: shape [1, 2] vs reference [2].");
    EXPECT_EQ(LanceParity::tolerances().at("image"), 0.02f);
    // Some compared stages, such as cond_k0, have no entry in this table, so a lookup must allow
    // for a missing name.
    EXPECT_EQ(LanceParity::tolerances().count("cond_k0"), 0u);
}

}  // namespace
}  // namespace moravel::lance
