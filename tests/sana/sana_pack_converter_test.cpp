// The pack converter on a fake diffusers checkout made from the tiny pack.
#include "sana/sana_pack_converter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sana/sana_pack.h"
#include "sana/sana_pack_error.h"
#include "sana/sana_sprint_pipeline.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

namespace fs = std::filesystem;

// The loader returns the tensors together with the file's metadata; only the tensors are kept.
nn::WeightMap read(const fs::path& path) {
    return mx::load_safetensors(path.string()).first;
}

// Creates missing parent folders, so callers can write into a component's directory straight away.
// The map is copied because the save call takes an unordered one.
void write(const fs::path& path, const nn::WeightMap& tensors) {
    fs::create_directories(path.parent_path());
    mx::save_safetensors(path.string(), std::unordered_map<std::string, mx::array>(tensors.begin(), tensors.end()));
}

std::string text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pack's layout back in diffusers' own: channels-first convolutions, pointwise ones as
// 1 × 1 convolutions.
mx::array toTorch(const std::string& key, const mx::array& a) {
    // Moves the input channels from the last axis to the second: a weight of 16 × 3 × 5 × 4
    // becomes 16 × 4 × 3 × 5.
    if (a.ndim() == 4) return mx::transpose(a, {0, 3, 1, 2});
    // A pointwise convolution is stored in the pack as a plain matrix and cannot be told from a
    // linear layer by its shape, so the key's ending decides. A 32 × 80 matrix becomes 32 × 80 × 1
    // × 1, while other matrices pass through unchanged.
    if (a.ndim() == 2 && (key.ends_with("conv_inverted.weight") || key.ends_with("conv_point.weight") ||
                          key.ends_with("patch_embed.proj.weight")))
        return mx::reshape(a, {a.shape(0), a.shape(1), 1, 1});
    return a;
}

// A diffusers checkout as a Hugging Face snapshot: the text encoder in two shards, one of them a
// symbolic link, and an autoencoder file holding encoder weights too.
void writeCheckout(const fs::path& pack, const fs::path& checkout) {
    fs::create_directories(checkout / "tokenizer");
    fs::copy_file(pack / "tokenizer.json", checkout / "tokenizer" / "tokenizer.json");
    for (const char* component : {"text_encoder", "transformer", "vae"}) {
        fs::create_directories(checkout / component);
        fs::copy_file(pack / component / "config.json", checkout / component / "config.json");
    }
    // Tensors of layer 1 go to the second shard and all others to the first, so neither file holds
    // the whole encoder.
    nn::WeightMap first, second;
    for (const auto& [key, value] : read(pack / "text_encoder" / "model.safetensors"))
        (key.starts_with("layers.1.") ? second : first).emplace(key, value);
    write(checkout / "blobs" / "shard2.safetensors", second);
    write(checkout / "text_encoder" / "model-00001-of-00002.safetensors", first);
    // The shard's bytes lie under blobs and the component folder has only this link, so the
    // converter has to follow links to get every tensor.
    fs::create_symlink(checkout / "blobs" / "shard2.safetensors", checkout / "text_encoder" / "model-00002-of-00002.safetensors");
    // The index lists no tensors, so the shards have to be found without its map.
    std::ofstream(checkout / "text_encoder" / "model.safetensors.index.json") << "{}";

    nn::WeightMap transformer;
    for (const auto& [key, value] : read(pack / "transformer" / "model.safetensors"))
        transformer.emplace(key, toTorch(key, value));
    write(checkout / "transformer" / "diffusion_pytorch_model.safetensors", transformer);

    // This encoder weight has no place in the finished pack; the first test checks that no key
    // with its prefix arrives there.
    nn::WeightMap vae{{"encoder.conv_in.weight", mx::zeros({8, 3, 3, 3})}};
    for (const auto& [key, value] : read(pack / "vae" / "decoder.safetensors")) {
        std::string name = key;
        // Erases seven of the eight characters of ".layers." and leaves one dot as the separator:
        // "up_blocks.5.layers.0.conv_out" becomes "up_blocks.5.0.conv_out". The converter has to
        // put the part back.
        if (const auto at = name.find(".layers."); at != std::string::npos) name.erase(at, 7);
        vae.emplace("decoder." + name, toTorch(key, value));
    }
    write(checkout / "vae" / "diffusion_pytorch_model.safetensors", vae);
}

// Before each test a tiny pack is written and turned back into a checkout. The tests then build a
// new pack from the checkout, so the original serves as the known answer.
struct Converted : ::testing::Test {
    moravel::testing::TempDir dir{"sana-convert"};
    fs::path original = dir.path() / "original";
    fs::path checkout = dir.path() / "checkout";
    fs::path pack = dir.path() / "packs" / "sana";
    void SetUp() override {
        testing::writeTinyPack(original);
        writeCheckout(original, checkout);
    }
    // The same bit count is used in both places: 0 keeps the weights plain and 8 quantizes them.
    // The 32 is the group size.
    SanaPack::BuildOptions options(int bits) const {
        return {"float32", bits, bits, 32, "Efficient-Large-Model/Sana_Sprint_0.6B_1024px_diffusers@abc123"};
    }
};

TEST_F(Converted, APlainPackDrawsTheSamePictureAsTheOriginal) {
    std::vector<std::string> log;
    SanaPack::build(checkout, pack, options(0), [&](const std::string& line) { log.push_back(line); });
    const auto originalEncoder = read(original / "text_encoder" / "model.safetensors").size();
    const auto originalDecoder = read(original / "vae" / "decoder.safetensors").size();
    // The whole log is compared, order included. The encoder and transformer lines have equal
    // counts on both sides because a plain build adds no tensors for quantization.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "text encoder: " + std::to_string(originalEncoder) + " tensors -> " +
                           std::to_string(originalEncoder),
                       "transformer: " + std::to_string(read(original / "transformer" / "model.safetensors").size()) +
                           " tensors -> " +
                           std::to_string(read(original / "transformer" / "model.safetensors").size()),
                       "decoder: " + std::to_string(originalDecoder) + " tensors"}));
    for (const auto& [key, value] : read(pack / "vae" / "decoder.safetensors"))
        EXPECT_FALSE(key.starts_with("encoder.")) << key;
    // The checkout had this tensor without the "layers" part of its name, so finding it here shows
    // that the name was restored.
    EXPECT_EQ(read(pack / "vae" / "decoder.safetensors").count("up_blocks.5.layers.0.conv_out.conv_point.weight"), 1u);

    const auto settings = SanaPack::readSettings(pack);
    EXPECT_EQ(settings.source, "Efficient-Large-Model/Sana_Sprint_0.6B_1024px_diffusers@abc123");
    EXPECT_EQ(settings.complexHumanInstruction.size(), 8u);
    EXPECT_EQ(settings.complexHumanInstruction.back(), "User Prompt: ");
    EXPECT_EQ(settings.maxSequenceLength, 300);
    EXPECT_EQ(settings.maxTimestep, 1.5708f);
    EXPECT_EQ(settings.storageDType, "float32");

    // Same weights in the pack's layout, so the same picture as from the pack it came from (the
    // instruction differs, so both draw from a given caption).
    const SanaSprintPipeline::Precision precision{mx::float32, mx::float32, mx::float32};
    const mx::array caption = mx::random::normal({1, 4, testing::tinyGemma2Configuration().hiddenSize},
                                                 mx::float32, 0.0f, 1.0f, mx::random::key(3));
    // The prompt is empty because the caption passed to generate() takes the place of encoded
    // text. Seed, size and step count are the same for both pipelines, leaving the weights as the
    // only difference.
    const SanaSprintPipeline::Request request{"", 256, 256, 5, 2, std::nullopt};
    SanaSprintPipeline fromOriginal(original, precision, std::nullopt, false);
    SanaSprintPipeline fromConverted(pack, precision, std::nullopt, false);
    // Compared exactly, with no tolerance: both packs should hold the same float32 values, so the
    // same arithmetic runs on them.
    EXPECT_EQ(fromConverted.generate(request, std::nullopt, caption).image,
              fromOriginal.generate(request, std::nullopt, caption).image);
    // This run has no caption, so it also goes through the converted tokenizer and text encoder.
    EXPECT_GT(fromConverted.generate({"a red fox", 256, 256, 5, 1, std::nullopt}).promptTokens, 0);
}

// A quantized layer is recognized by the "scales" tensor stored beside its weight. The test looks
// for it where it should be and where it should not, then draws from the mixed pack.
TEST_F(Converted, QuantizedLayersAsSelected) {
    SanaPack::build(checkout, pack, options(8));
    const auto encoder = read(pack / "text_encoder" / "model.safetensors");
    EXPECT_EQ(encoder.count("embed_tokens.scales"), 1u);
    EXPECT_EQ(encoder.count("layers.1.mlp.down_proj.scales"), 1u);
    EXPECT_EQ(encoder.count("norm.scales"), 0u);
    const auto transformer = read(pack / "transformer" / "model.safetensors");
    EXPECT_EQ(transformer.count("transformer_blocks.0.attn1.to_q.scales"), 1u);
    // Input width 80 is not a multiple of the group size 32: kept plain, converted.
    EXPECT_EQ(transformer.count("transformer_blocks.0.ff.conv_point.scales"), 0u);
    // 80 leaves a remainder of 16 when divided by 32. The shape also shows that the two 1-sized
    // axes of the checkout's convolution are gone, although the layer was not quantized.
    EXPECT_EQ(transformer.at("transformer_blocks.0.ff.conv_point.weight").shape(), (mx::Shape{32, 80}));
    EXPECT_EQ(transformer.count("caption_projection.linear_1.scales"), 0u);
    // Drawing shows that the pipeline can load quantized and plain layers from one pack.
    SanaSprintPipeline pipeline(pack, {mx::float32, mx::float32, mx::float32}, std::nullopt, false);
    const auto result = pipeline.generate({"a red fox", 256, 256, 5, 1, std::nullopt});
    EXPECT_EQ(result.image.width(), 256);
}

TEST_F(Converted, AFailedRebuildLeavesTheOldPack) {
    SanaPack::build(checkout, pack, options(0));
    // The state of the good pack is recorded before anything fails: the text of its settings and
    // the size of its largest-changing part, the transformer weights.
    const std::string before = text(pack / "pack.json");
    const auto weights = fs::file_size(pack / "transformer" / "model.safetensors");
    // Only the autoencoder's file is taken away, so the encoder and transformer could still be
    // converted. A build that wrote straight into the pack could then leave 8-bit parts beside the
    // old settings.
    fs::remove(checkout / "vae" / "diffusion_pytorch_model.safetensors");
    EXPECT_THROW(SanaPack::build(checkout, pack, options(8)), SanaPackError);
    EXPECT_EQ(text(pack / "pack.json"), before);
    // The failed build asked for 8 bits instead of plain weights, so an overwritten file would
    // show in its size.
    EXPECT_EQ(fs::file_size(pack / "transformer" / "model.safetensors"), weights);
    // Nothing half-built is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(pack.parent_path()), fs::directory_iterator()), 1);

    EXPECT_THROW(SanaPack::build(checkout, pack, {"float64", 0, 0, 32, "a/b@c"}), SanaPackError);
    for (const char* id : {"", "/home/me/checkout", "../checkout@x", "owner/name"})
        EXPECT_THROW(SanaPack::build(checkout, pack, {"float32", 0, 0, 32, id}), SanaPackError) << id;
    // Compared with the text taken at the start, so this covers every failed build in the test.
    EXPECT_EQ(text(pack / "pack.json"), before);
}

// These conversions are static functions, so they are checked on bare arrays without a checkout.
// Zeros are enough because only names and shapes are compared.
TEST(SanaPackConverter, StorageTypesAndDecoderTensors) {
    EXPECT_EQ(SanaPack::storageType("bfloat16"), mx::bfloat16);
    try {
        // Must throw: the failure on the next line is reached only when it returns.
        SanaPack::storageType("float64");
        ADD_FAILURE();
    } catch (const SanaPackError& e) {
        EXPECT_EQ(e.description(), "unknown dtype float64");
    }
    // A 1 × 1 kernel loses both of its kernel axes and becomes a matrix, the reverse of what
    // toTorch() does.
    EXPECT_EQ(SanaPack::convertDecoderTensor("up_blocks.1.layers.1.conv_out.conv_point.weight",
                                             mx::zeros({16, 64, 1, 1}))
                  .shape(),
              (mx::Shape{16, 64}));
    // Four different sizes make any wrong order of the axes visible: 16 × 4 × 3 × 5 has to come
    // out as 16 × 3 × 5 × 4.
    EXPECT_EQ(SanaPack::convertDecoderTensor("conv_in.weight", mx::zeros({16, 4, 3, 5})).shape(),
              (mx::Shape{16, 3, 5, 4}));
    // A one-dimensional weight has no layout to change and keeps its shape.
    EXPECT_EQ(SanaPack::convertDecoderTensor("norm_out.weight", mx::zeros({16})).shape(), (mx::Shape{16}));
}

}  // namespace
}  // namespace moravel::sana
