// Reading the Bonsai model folder: configurations, the text-encoder key filter, casting and the
// strict filling of the transformer and the autoencoder, on a tiny generated folder.
#include <gtest/gtest.h>

#include <fstream>

#include "bonsai_test_folder.h"
#include "image/bonsai_image_pipeline.h"
#include "image/flux2_style_adapter.h"
#include "support/temp_dir.h"

namespace moravel::image {
namespace {

namespace mx = mlx::core;
using ::moravel::testing::TempDir;

// One generated folder per test, so that a test may damage it.
struct TinyFolder {
    // Declared before the constructor body needs it, and deleted with the struct, so damage done
    // by one test never reaches the next.
    TempDir dir{"bonsai"};
    TinyFolder() { testing::writeTinyBonsaiFolder(dir.path()); }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
    // Builds a new pipeline on every call, so a test that rewrites a file between two loads does
    // not go on with an earlier pipeline object.
    BonsaiImagePipeline pipeline() const { return BonsaiImagePipeline(dir.path()); }
    // Replaces the whole file. The subfolder must exist already, because ofstream creates files
    // but no directories.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::trunc) << text;
    }
};

// Runs f and hands back the pipeline error it throws, so that a test can compare it as a value.
// Exceptions of other types pass through and fail the test in GoogleTest itself.
template <class F>
BonsaiPipelineError pipelineError(F&& f) {
    try {
        f();
    } catch (const BonsaiPipelineError& e) {
        return e;
    }
    // Reached when f throws nothing. The failure is recorded first; the returned error just gives
    // the function a value, and no test here expects that one, so the caller's comparison fails as
    // well.
    ADD_FAILURE() << "no pipeline error";
    return BonsaiPipelineError::invalidReference();
}

// The same scheme for errors from filling a module. The fallback has an empty key, so a test that
// expects an unused key still fails on its key comparison.
template <class F>
nn::UpdateError updateError(F&& f) {
    try {
        f();
    } catch (const nn::UpdateError& e) {
        return e;
    }
    ADD_FAILURE() << "no update error";
    return nn::UpdateError(nn::UpdateError::Kind::unusedKey, "", "");
}

TEST(BonsaiConfigurations, QuantizationAndPackedConfig) {
    // Keys the decoder does not need, hidden_size here and x below, must not disturb it.
    EXPECT_EQ(Quantization::decode({{"hidden_size", 8}, {"quantization", {{"group_size", 64}, {"bits", 4}}}}),
              (Quantization{{64, 4}}));
    EXPECT_EQ(PackedConfig::decode({{"format", "mlx-packed-affine"}, {"bits", 4}, {"group_size", 64}, {"x", 1}}),
              (PackedConfig{"mlx-packed-affine", 4, 64}));
    // In order: no section, a section that is not an object, a missing value, a number given as
    // text, a fraction, and a list at the top. The fraction matters because nlohmann's get<int>()
    // would quietly turn 4.5 into 4, so decoding has to look at the number's type too.
    const nlohmann::json refused[] = {
        {{"hidden_size", 8}},
        {{"quantization", 4}},
        {{"quantization", {{"group_size", 64}}}},
        {{"quantization", {{"group_size", "64"}, {"bits", 4}}}},
        {{"quantization", {{"group_size", 64}, {"bits", 4.5}}}},
        nlohmann::json::array(),
    };
    for (const auto& json : refused) EXPECT_THROW(Quantization::decode(json), nlohmann::json::exception) << json;
    EXPECT_THROW(PackedConfig::decode({{"format", "mlx-packed-affine"}, {"group_size", 64}}),
                 nlohmann::json::exception);
    EXPECT_THROW(PackedConfig::decode({{"format", 1}, {"bits", 4}, {"group_size", 64}}), nlohmann::json::exception);
}

TEST(BonsaiModelLoading, TextEncoderKeyFilter) {
    struct Case {
        const char* key;
        int layerCount;
        bool kept;
    };
    // A layer key stays when its index is below layerCount: with 27, index 26 stays and 27 goes.
    // 270 guards against comparing digits as text, and the twenty-digit index is too large for 64
    // bits, so it must count as dropped instead of throwing. Keys without a number, without the
    // "model." prefix, or outside the layers and the embedding go as well.
    const Case cases[] = {
        {"model.layers.26.mlp.up_proj.weight", 27, true},
        {"model.layers.0.input_layernorm.weight", 27, true},
        {"model.embed_tokens.scales", 27, true},
        {"model.layers.27.mlp.up_proj.weight", 27, false},
        {"model.layers.270.mlp.up_proj.weight", 27, false},
        {"model.layers.99999999999999999999.mlp.weight", 27, false},
        {"model.norm.weight", 27, false},
        {"lm_head.weight", 27, false},
        {"model.lm_head.weight", 27, false},
        {"model.layers.x.mlp.up_proj.weight", 27, false},
        {"model.layers.", 27, false},
        {"layers.3.mlp.weight", 27, false},
        {"model.layers.19.self_attn.q_proj.scales", 20, true},
        {"model.layers.20.self_attn.q_proj.scales", 20, false},
    };
    nn::WeightMap table;
    for (const Case& c : cases) {
        EXPECT_EQ(BonsaiImagePipeline::keepsTextEncoderWeight(c.key, c.layerCount), c.kept) << c.key;
        // The two rows for 20 layers stay out of the table, because the filter below runs with 27
        // and would keep both, making five keys instead of three.
        if (c.layerCount == 27) table.insert_or_assign(c.key, mx::zeros({1}));
    }
    const auto kept = BonsaiImagePipeline::filterTextEncoderWeights(table, 27);
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_TRUE(kept.count("model.layers.26.mlp.up_proj.weight"));
}

TEST(BonsaiModelLoading, HalfPrecisionCastsOnlyBFloat16) {
    // One tensor for each case: bfloat16 to be cast, float32 statistics, packed uint32 words and
    // scales that are float16 already.
    const nn::WeightMap table = {{"norm.weight", mx::ones({4}, mx::bfloat16)},
                                 {"bn.running_var", mx::ones({4}, mx::float32)},
                                 {"proj.weight", mx::zeros({4, 1}, mx::uint32)},
                                 {"proj.scales", mx::ones({4, 1}, mx::float16)}};
    const auto half = BonsaiImagePipeline::castWeights(table, mx::float16);
    EXPECT_EQ(half.at("norm.weight").dtype(), mx::float16);
    EXPECT_EQ(half.at("bn.running_var").dtype(), mx::float32);
    // Packed words hold several small values in their bits. A cast by numeric value would destroy
    // them, so integers must pass unchanged.
    EXPECT_EQ(half.at("proj.weight").dtype(), mx::uint32);
    EXPECT_EQ(half.at("proj.scales").dtype(), mx::float16);
    // With bfloat16 as the target nothing changes, not even the float16 scales: the cast goes one
    // way.
    for (const auto& [key, value] : BonsaiImagePipeline::castWeights(table, mx::bfloat16))
        EXPECT_EQ(value.dtype(), table.at(key).dtype()) << key;
}

TEST(BonsaiModelLoading, LoadsEveryComponentOfTheFolder) {
    const TinyFolder folder;
    const auto pipeline = folder.pipeline();

    const auto text = pipeline.loadTextEncoder();
    // Both numbers come from the quantization section of the folder's config.json, where the
    // packing constants of the test folder put them.
    EXPECT_EQ(text.encoder.groupSize, 32);
    EXPECT_EQ(text.encoder.bits, 4);
    // The highest state asked for is 27, which fits the 27 blocks, 0 to 26, whose weights are
    // kept. The file holds a 28th block, a final norm and an output head, and the loop below
    // checks that these were dropped.
    EXPECT_EQ(text.encoder.hiddenStateLayers, (std::vector<int>{9, 18, 27}));
    EXPECT_TRUE(text.weights.count("model.layers.26.mlp.up_proj.weight"));
    EXPECT_TRUE(text.weights.count("model.embed_tokens.scales"));
    for (const char* dropped : {"model.layers.27.mlp.up_proj.weight", "model.norm.weight", "lm_head.weight"})
        EXPECT_FALSE(text.weights.count(dropped)) << dropped;

    // The folder stores the transformer in bfloat16, so the first pass needs a cast and the second
    // does not.
    for (const mx::Dtype dtype : {mx::float16, mx::bfloat16}) {
        const auto transformer = pipeline.loadTransformer(dtype, std::nullopt);
        // Packed layers stay packed; the bfloat16 file is cast only for a float16 run.
        const auto* proj = transformer->module("proj_out").get();
        ASSERT_NE(proj, nullptr);
        EXPECT_EQ(proj->typeName(), "QuantizedLinear");
        // The weight must stay uint32 in both runs, while the scales follow the type asked for.
        EXPECT_EQ(proj->parameter("weight")->dtype(), mx::uint32);
        EXPECT_EQ(proj->parameter("scales")->dtype(), dtype);
    }

    const auto image = pipeline.loadImageEncoder(mx::float16);
    // 32 latent channels times a 2 × 2 patch make 128 values.
    EXPECT_EQ(image.runningMean.shape(), (mx::Shape{128}));
    // The file stores the variance as float32, and a float16 run must leave that precision alone.
    EXPECT_EQ(image.runningVar.dtype(), mx::float32);
    EXPECT_FLOAT_EQ(image.batchNormEps, 1e-4f);
    EXPECT_FALSE(image.encoder->training());

    const auto vae = pipeline.loadVAE(mx::bfloat16);
    EXPECT_FALSE(vae->training());
    const auto file = mx::load_safetensors((folder / "vae/diffusion_pytorch_model.safetensors").string()).first;
    // An exact comparison with the file: rounding the variances to bfloat16 on the way would drop
    // low bits and fail it, although the run asks for bfloat16.
    EXPECT_TRUE(mx::array_equal(vae->batchNorm().runningVar(), file.at("bn.running_var")).item<bool>());
}

TEST(BonsaiModelLoading, MissingFilesNameTheirPlace) {
    struct Case {
        const char* file;
        std::function<void(const BonsaiImagePipeline&)> load;
    };
    // Each row pairs a file with the loader that has to notice its absence. The transformer
    // appears twice because it needs its packing description as well as its weights.
    const Case cases[] = {
        {"transformer-packed-mflux/quantization_config.json",
         [](const BonsaiImagePipeline& p) { p.loadTransformer(mx::float16, std::nullopt); }},
        {"transformer-packed-mflux/diffusion_pytorch_model.safetensors",
         [](const BonsaiImagePipeline& p) { p.loadTransformer(mx::float16, std::nullopt); }},
        {"text_encoder-mlx-4bit/model.safetensors", [](const BonsaiImagePipeline& p) { p.loadTextEncoder(); }},
        {"vae/config.json", [](const BonsaiImagePipeline& p) { p.loadVAE(mx::float16); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new folder for each case, so that exactly one file is missing at a time.
        const TinyFolder folder;
        std::filesystem::remove(folder / c.file);
        const auto error = pipelineError([&] { c.load(folder.pipeline()); });
        // The error carries the path relative to the model folder, with the subfolder, and not the
        // full temporary path.
        EXPECT_EQ(error, BonsaiPipelineError::missingFile(c.file));
    }
}

TEST(BonsaiModelLoading, RefusesOtherPackingFormats) {
    const TinyFolder folder;
    // The format name must match to the letter: a longer name, other capitals, a trailing space
    // and an empty name are refused. The error repeats the name as it was found.
    for (const char* format : {"mlx-packed-affine-v2", "MLX-packed-affine", "mlx-packed-affine ", ""}) {
        folder.write("transformer-packed-mflux/quantization_config.json",
                     nlohmann::json{{"format", format}, {"bits", 4}, {"group_size", 32}}.dump());
        EXPECT_EQ(pipelineError([&] { folder.pipeline().loadTransformer(mx::float16, std::nullopt); }),
                  BonsaiPipelineError::unexpectedQuantization(format));
    }
    // The format is right here but "bits" is absent, which has to surface as a JSON error and not
    // as an unexpected format.
    folder.write("transformer-packed-mflux/quantization_config.json",
                 R"({"format": "mlx-packed-affine", "group_size": 32})");
    EXPECT_THROW(folder.pipeline().loadTransformer(mx::float16, std::nullopt), nlohmann::json::exception);
}

TEST(BonsaiModelLoading, BadConfigurationsAreErrors) {
    using Json = nlohmann::json;
    // The order must match files[] below, which is indexed by the enumerator's value.
    enum class Part { textEncoder, transformer, vae };
    // Each case damages one configuration of an otherwise good folder and names the error its
    // loader must throw: the exception type, and the JSON error id or the message it carries.
    struct Case {
        const char* what;
        Part part;
        std::string text;
        // Left at 0 in the cases that expect a configuration error. The library's ids start at
        // 101, so a JSON exception in such a case fails the comparison.
        int jsonId = 0;                 // for nlohmann's errors
        const char* message = nullptr;  // for configuration errors: a part of what()
    };
    // A merge patch replaces the keys it names and removes those set to null, which is how the
    // vocab_size case loses its key. The configuration is taken by value, so the caller's object
    // stays as it was.
    const auto patched = [](Json config, const Json& patch) {
        config.merge_patch(patch);
        return config.dump();
    };
    // The JSON ids are 101 for a syntax error, 302 for a wrong type and 403 for a missing key. The
    // other rows parse well but contradict themselves: 2 attention heads are no multiple of 3
    // key-value heads, and the rotary axes 4 + 4 + 4 + 4 give 16, not a head size of 7. A list is
    // valid JSON too, so the configuration code has to refuse it.
    const Case cases[] = {
        {"text encoder not JSON", Part::textEncoder, "{not json", 101},
        {"hidden_size a word", Part::textEncoder,
         patched(testing::tinyTextEncoderConfig(), {{"hidden_size", "wide"}}), 302},
        {"text encoder without vocab_size", Part::textEncoder,
         patched(testing::tinyTextEncoderConfig(), {{"vocab_size", nullptr}}), 403},
        {"text encoder heads not a multiple", Part::textEncoder,
         patched(testing::tinyTextEncoderConfig(), {{"num_key_value_heads", 3}}), 0,
         "the attention heads must be a multiple of the key-value heads"},
        {"transformer a list", Part::transformer, "[]", 0, "not a JSON object"},
        {"transformer head size against its rotary axes", Part::transformer,
         patched(testing::tinyTransformerConfig(), {{"num_attention_heads", 3}, {"attention_head_dim", 7}}), 0,
         "not the head size 7"},
        {"vae channels a word", Part::vae, patched(testing::tinyAutoencoderConfig(), {{"block_out_channels", "many"}}), 302},
        {"vae activation", Part::vae, patched(testing::tinyAutoencoderConfig(), {{"act_fn", "gelu"}}), 0,
         "act_fn \"gelu\" is not \"silu\""},
    };
    const char* files[] = {"text_encoder-mlx-4bit/config.json", "transformer-packed-mflux/config.json",
                           "vae/config.json"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TinyFolder folder;
        folder.write(files[static_cast<int>(c.part)], c.text);
        // Built outside the try block, so the constructor must accept a damaged configuration; the
        // error is expected from the load.
        const auto pipeline = folder.pipeline();
        const auto load = [&] {
            switch (c.part) {
                case Part::textEncoder: pipeline.loadTextEncoder(); break;
                case Part::transformer: pipeline.loadTransformer(mx::float16, std::nullopt); break;
                case Part::vae: pipeline.loadVAE(mx::float16); break;
            }
        };
        // The two specific types must be caught before std::exception, which would otherwise take
        // the JSON errors too, as they derive from it.
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(e.id, c.jsonId) << e.what();
        } catch (const Flux2ConfigurationError& e) {
            // A null message marks a case that expected a JSON error. The assertion ends the test
            // before find() could be given the null pointer.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "another error: " << e.what();
        }
    }
    // A text encoder without its 4-bit settings.
    const TinyFolder folder;
    // Erasing the section leaves the rest of the configuration valid, so the error can come just
    // from the lookup of the missing key, which nlohmann reports as out_of_range.
    auto config = testing::tinyTextEncoderConfig();
    config.erase("quantization");
    folder.write("text_encoder-mlx-4bit/config.json", config.dump());
    EXPECT_THROW(folder.pipeline().loadTextEncoder(), nlohmann::json::out_of_range);
}

TEST(BonsaiModelLoading, WeightsFillTheModulesExactly) {
    const TinyFolder folder;
    const std::string path = (folder / "transformer-packed-mflux/diffusion_pytorch_model.safetensors").string();
    // Each variant below starts from a copy of this table, so every load meets a single fault.
    const auto original = mx::load_safetensors(path).first;

    auto extra = original;
    // A tensor the model has no place for must stop the load. Ignoring it could hide a renamed
    // layer.
    extra.insert_or_assign("transformer_blocks.0.extra.weight", mx::zeros({2}));
    mx::save_safetensors(path, extra);
    auto error = updateError([&] { folder.pipeline().loadTransformer(mx::float16, std::nullopt); });
    EXPECT_EQ(error.kind(), nn::UpdateError::Kind::unusedKey);
    EXPECT_EQ(error.key(), "transformer_blocks.0.extra.weight");

    auto missing = original;
    // The opposite fault: a parameter without a tensor would otherwise keep whatever value the new
    // module began with.
    missing.erase("transformer_blocks.0.attn.norm_k.weight");
    mx::save_safetensors(path, missing);
    error = updateError([&] { folder.pipeline().loadTransformer(mx::float16, std::nullopt); });
    EXPECT_EQ(error.kind(), nn::UpdateError::Kind::missingParameter);
    EXPECT_EQ(error.key(), "transformer_blocks.0.attn.norm_k.weight");

    auto misshapen = original;
    // The key is known and present, so the length of 3 is what has to be refused.
    misshapen.insert_or_assign("transformer_blocks.0.attn.norm_q.weight", mx::zeros({3}));
    mx::save_safetensors(path, misshapen);
    error = updateError([&] { folder.pipeline().loadTransformer(mx::float16, std::nullopt); });
    EXPECT_EQ(error.kind(), nn::UpdateError::Kind::shapeMismatch);
    EXPECT_EQ(error.key(), "transformer_blocks.0.attn.norm_q.weight");
}

TEST(BonsaiModelLoading, VaeStatisticsAndStyleAdapterFiles) {
    const TinyFolder folder;
    const std::string path = (folder / "vae/diffusion_pytorch_model.safetensors").string();
    auto table = mx::load_safetensors(path).first;
    // Absent statistics are reported as a pipeline error with a description in words, and not as
    // an update error with a key.
    table.erase("bn.running_var");
    mx::save_safetensors(path, table);
    EXPECT_EQ(pipelineError([&] { folder.pipeline().loadImageEncoder(mx::float16); }),
              BonsaiPipelineError::missingFile("vae batch-norm statistics"));

    // The folder holds no adapter files, so any style name fails. The expected error shows how the
    // file name is formed, "watercolor" plus ".safetensors".
    const BonsaiImagePipeline::Request::Style style{"watercolor", 0.5f};
    EXPECT_EQ(pipelineError([&] { folder.pipeline().loadTransformer(mx::float16, style); }),
              BonsaiPipelineError::missingFile("watercolor.safetensors"));
}

}  // namespace
}  // namespace moravel::image
