/*
 * Writes tiny model folders to a temporary directory, opens them with a LanceLoader under a chosen
 * quantization, and compares the loaded heads, layers and towers with the arrays that were
 * written. The loader reads config.json when it is made and looks for the weights at each load, so
 * a test can rewrite model.safetensors between calls and keep one loader. Further tests follow the
 * quantization rule layer by layer and open the tokenizer, VAE and vision files through the paths
 * the loader hands out.
 */
#include <gtest/gtest.h>

#include <set>

#include "lance/lance_error.h"
#include "lance/lance_loader.h"
#include "lance/lance_products.h"
#include "lance/lance_weights.h"
#include "lance/qwen_tokenizer.h"
#include "lance/qwen_vision.h"
#include "lance/wan_vae.h"
#include "lance_test_folder.h"
#include "nn/quantized.h"
#include "support/temp_dir.h"

namespace moravel::lance {
namespace {

namespace mx = mlx::core;
using testing::TinyLanceOptions;

// Compares by value in float32, so a bfloat16 array can equal a float32 one and a wrong dtype goes
// unnoticed here. Shapes are checked first, and a NaN on either side makes the arrays unequal.
bool same(const mx::array& a, const mx::array& b) {
    return a.shape() == b.shape() && mx::array_equal(mx::astype(a, mx::float32), mx::astype(b, mx::float32)).item<bool>();
}

// The model file of a tiny folder with its arrays changed by `edit`.
void rewriteModel(const std::filesystem::path& folder, std::map<std::string, mx::array> arrays,
                  const std::function<void(std::map<std::string, mx::array>&)>& edit) {
    // The map came in by value, so an edit never reaches the caller's arrays and successive
    // rewrites do not build on one another.
    edit(arrays);
    std::unordered_map<std::string, mx::array> file(arrays.begin(), arrays.end());
    mx::save_safetensors((folder / "model.safetensors").string(), file);
}

// A folder without config.json fails in the constructor; one without weights fails later, at the
// load that needs them.
TEST(LanceLoader, NamesTheMissingFile) {
    moravel::testing::TempDir dir;
    try {
        LanceLoader loader(dir.path(), LanceQuantization::int8);
        ADD_FAILURE() << "made a loader without config.json";
    } catch (const LanceError& e) {
        EXPECT_EQ(e, LanceError::missingFile("config.json"));
    }
    TinyLanceOptions options;
    // With all four switches off the folder has its configuration but no weights, tokenizer or
    // vision file.
    options.writeModel = options.writeVAE = options.writeVision = options.writeTokenizer = false;
    testing::writeTinyLanceFolder(dir.path(), options);
    const LanceLoader loader(dir.path(), LanceQuantization::int8);
    EXPECT_EQ(loader.config(), testing::tinyLanceConfig(options));
    // Three entry points reach the same weights file by different routes, and each must report its
    // absence with the same error.
    const std::vector<std::function<void()>> loads{
        [&] { loader.loadHeads(); }, [&] { loader.loadTower(LanceExpert::generation); },
        [&] { loader.loadLayer(LanceExpert::understanding, 0); }};
    for (const auto& load : loads) {
        try {
            load();
            ADD_FAILURE() << "loaded without model.safetensors";
        } catch (const LanceError& e) {
            EXPECT_EQ(e, LanceError::missingFile("model.safetensors"));
            EXPECT_EQ(e.description(), "Missing model file model.safetensors.");
        }
    }
    // Asking for the path is enough to throw when the VAE file is absent; nothing has to be opened
    // first.
    EXPECT_THROW(loader.vaeURL(), LanceError);
    EXPECT_EQ(loader.configURL(), dir.path() / "config.json");
}

TEST(LanceLoader, HeadsNeedBothTablesAndAStrictFit) {
    moravel::testing::TempDir dir;
    const auto arrays = testing::writeTinyLanceFolder(dir.path());
    const LanceLoader loader(dir.path(), LanceQuantization::int8);

    const auto heads = loader.loadHeads();
    EXPECT_TRUE(same(heads->embedTokens->weight(), arrays.at("embed_tokens.weight")));
    // The loader is set to int8, yet the token table stays in bfloat16: the quantization does not
    // reach the heads.
    EXPECT_EQ(heads->embedTokens->weight().dtype(), mx::bfloat16);
    EXPECT_TRUE(same(heads->llm2vae->weight(), arrays.at("llm2vae.weight")));
    EXPECT_EQ(heads->latentPositions->table().shape(0), 4096);

    // The same loader serves all the edits, which works because loadHeads reads the file again at
    // each call.
    const auto lacksTables = [&](const std::function<void(std::map<std::string, mx::array>&)>& edit) {
        rewriteModel(dir.path(), arrays, edit);
        try {
            loader.loadHeads();
            ADD_FAILURE() << "loaded heads";
        } catch (const LanceError& e) {
            EXPECT_EQ(e, LanceError::badWeights("model.safetensors lacks the token or latent-position table"));
        }
    };
    // Searching with rfind from position 0 matches at the start alone, so this keeps the layer
    // keys and drops both tables along with the other heads. The error is the same whether one
    // table or both are gone.
    lacksTables([](auto& a) { std::erase_if(a, [](const auto& e) { return e.first.rfind("layers.", 0) != 0; }); });
    lacksTables([](auto& a) { a.erase("latent_pos_embed.pos_embed"); });
    lacksTables([](auto& a) { a.erase("embed_tokens.weight"); });

    // Extra keys elsewhere are ignored; under a head prefix they fail the update.
    rewriteModel(dir.path(), arrays, [](auto& a) { a.insert_or_assign("extra.weight", mx::zeros({2})); });
    EXPECT_NO_THROW(loader.loadHeads());
    // The head update is strict in both directions: an unknown key and a missing one each raise
    // nn::UpdateError. A missing table is found before that update, which is why it gives a
    // LanceError instead.
    rewriteModel(dir.path(), arrays, [](auto& a) { a.insert_or_assign("llm2vae.extra", mx::zeros({2})); });
    EXPECT_THROW(loader.loadHeads(), nn::UpdateError);
    rewriteModel(dir.path(), arrays, [](auto& a) { a.erase("time_embedder.proj_in.bias"); });
    EXPECT_THROW(loader.loadHeads(), nn::UpdateError);
}

// Checks which file keys end up in a tower's weight map, and under which names, for both experts.
TEST(LanceLoader, TowerWeightsRouteTheExpertsAndLayers) {
    moravel::testing::TempDir dir;
    auto arrays = testing::writeTinyLanceFolder(dir.path());
    // Unreadable layer numbers are skipped.
    rewriteModel(dir.path(), arrays, [](auto& a) {
        a.insert_or_assign("layers.x.mlp.up_proj.weight", mx::zeros({2}));
        a.insert_or_assign("layers..mlp.up_proj.weight", mx::zeros({2}));
        // A number parser that stops at the first bad character would read 3x as 3 and let this
        // key into the range requested below. The whole part between the dots has to be a number.
        a.insert_or_assign("layers.3x.mlp.up_proj.weight", mx::zeros({2}));
    });
    const LanceLoader loader(dir.path(), LanceQuantization::bf16);
    const LanceConfig config = loader.config();

    std::set<std::string> expected{"norm.weight"};
    for (const auto& [key, shape] : testing::tinyLanceTowerShapes(config))
        if (key.rfind("layers.3.", 0) == 0) expected.insert(key);
    // One final norm plus 14 arrays of layer 3. The count guards against a filter that matches
    // nothing and leaves an almost empty expectation.
    ASSERT_EQ(expected.size(), 15u);
    for (LanceExpert expert : allLanceExperts()) {
        SCOPED_TRACE(std::string(rawValue(expert)));
        // The range is half open, so {3, 4} means layer 3 alone. The returned keys keep their
        // layers.3. prefix.
        const nn::WeightMap weights = loader.towerWeights(expert, {3, 4});
        std::set<std::string> keys;
        for (const auto& [key, value] : weights) {
            keys.insert(key);
            // Both experts use the same tower names, while the file tells them apart: norm.weight
            // of the generation expert, for example, is stored as norm_moe_gen.weight.
            EXPECT_TRUE(same(value, arrays.at(testing::tinyLanceFileKey(key, expert)))) << key;
        }
        EXPECT_EQ(keys, expected);
        // An empty range still holds the final norm.
        EXPECT_EQ(loader.towerWeights(expert, {7, 9}).size(), 1u);
    }
}

TEST(LanceLoader, LayersAndTowersFillAndQuantize) {
    moravel::testing::TempDir dir;
    TinyLanceOptions options;
    // Six layers are enough for mixed4 to show both of its borders in the generation tower: layers
    // 0 and 1 and layers 4 and 5 stay plain, and the MLPs of layers 2 and 3 are quantized.
    options.layerCount = 6;
    const auto arrays = testing::writeTinyLanceFolder(dir.path(), options);

    const LanceLoader plain(dir.path(), LanceQuantization::bf16);
    const auto layer = plain.loadLayer(LanceExpert::generation, 2);
    // A layer loaded alone names its parameters relative to itself, so the layers.2. prefix has to
    // be put back before the lookup in the file's arrays.
    for (const auto& [key, value] : layer->parameters()) {
        EXPECT_EQ(key.rfind("layers.", 0), std::string::npos) << key;
        EXPECT_TRUE(same(value, arrays.at(testing::tinyLanceFileKey("layers.2." + key, LanceExpert::generation))))
            << key;
    }

    // Gives 0 for a projection that is not a QuantizedLinear, so the checks below can treat "left
    // plain" as one more bit width.
    const auto bits = [](const LanceLayer& l, const std::string& path) {
        const auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(l.module(path));
        return q ? q->bits() : 0;
    };
    const LanceLoader int8(dir.path(), LanceQuantization::int8);
    const auto understanding = int8.loadTower(LanceExpert::understanding);
    EXPECT_EQ(bits(understanding->layer(0), "self_attn.q_proj"), 8);
    EXPECT_EQ(bits(understanding->layer(5), "mlp.down_proj"), 8);
    EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(understanding->layer(0).module("self_attn.q_proj"))
                  ->groupSize(),
              64);
    EXPECT_EQ(bits(*int8.loadLayer(LanceExpert::understanding, 1), "self_attn.o_proj"), 8);

    const LanceLoader mixed(dir.path(), LanceQuantization::mixed4);
    const auto generation = mixed.loadTower(LanceExpert::generation);
    EXPECT_EQ(bits(generation->layer(1), "mlp.gate_proj"), 0);
    EXPECT_EQ(bits(generation->layer(2), "mlp.gate_proj"), 4);
    EXPECT_EQ(bits(generation->layer(3), "mlp.down_proj"), 4);
    EXPECT_EQ(bits(generation->layer(4), "mlp.up_proj"), 0);
    // Layer 3 has a 4-bit MLP but plain attention: in the generation expert mixed4 touches the MLP
    // projections and nothing else.
    EXPECT_EQ(bits(generation->layer(3), "self_attn.k_proj"), 0);
    EXPECT_TRUE(same(generation->norm->weight(), arrays.at("norm_moe_gen.weight")));
    // The understanding expert has no such exceptions under mixed4; even the attention of layer 0
    // is 4-bit.
    EXPECT_EQ(bits(*mixed.loadLayer(LanceExpert::understanding, 0), "self_attn.v_proj"), 4);

    // The joint float32 product of many rows equals each layer's own product (mlx's dequantization).
    const mx::array rows = mx::random::normal({1, 20, options.hiddenSize}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(4));
    // The four layers cover an all 8-bit one, one that mixes plain attention with a 4-bit MLP, and
    // two plain ones, so a single joint call must cope with linears stored in different ways.
    for (const LanceLayer* l : std::vector<const LanceLayer*>{&understanding->layer(2), &generation->layer(3),
                                                               &generation->layer(1), layer.get()}) {
        const LanceAttention& at = *l->attention;
        const auto joint = lanceJointProduct(rows, {&*at.qProj, &*at.kProj, &*l->mlp->upProj});
        ASSERT_TRUE(joint.has_value());
        // The joint product lays its outputs side by side on the last axis in the order of the
        // list. Each own product is cast to float32 before joining, to match the joint result's
        // precision.
        const mx::array own = mx::concatenate({mx::astype(at.qProj(rows), mx::float32), mx::astype(at.kProj(rows), mx::float32),
                                               mx::astype(l->mlp->upProj(rows), mx::float32)},
                                              -1);
        EXPECT_EQ(joint->shape(), own.shape());
        EXPECT_LT(mx::max(mx::abs(mx::subtract(*joint, own))).item<float>(),
                  0.01f * mx::max(mx::abs(own)).item<float>());
    }
    // Fifteen rows give no joint product where twenty do, so a caller must be ready to run the
    // projections one by one.
    EXPECT_FALSE(lanceJointProduct(mx::slice(rows, {0, 0, 0}, {1, 15, options.hiddenSize}),
                                   {&*understanding->layer(0).attention->qProj})
                     .has_value());

    // A quantized layer computes what the stored one does, within 8-bit rounding.
    const mx::array x = mx::random::normal({1, 5, options.hiddenSize}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const auto stored = plain.loadLayer(LanceExpert::understanding, 4);
    const mx::array a = stored->mlp->forward(x), b = understanding->layer(4).mlp->forward(x);
    // The bound is relative to the largest output, so it holds whatever the scale of the tiny
    // weights. The fixed random key makes the input the same on each run.
    EXPECT_LT(mx::max(mx::abs(mx::subtract(a, b))).item<float>(), 0.05f * mx::max(mx::abs(a)).item<float>());
}

TEST(LanceTestFolder, HoldsEveryFileThePipelineReads) {
    moravel::testing::TempDir dir;
    testing::writeTinyLanceFolder(dir.path());
    const LanceLoader loader(dir.path(), LanceQuantization::int8);
    const QwenTokenizer tokenizer(loader.tokenizerURL());
    const auto pad = tokenizer.specialTokenID("<|video_pad|>"), end = tokenizer.specialTokenID("<|vision_end|>");
    // Both lookups return optionals; the assertion stops the test before pad is dereferenced
    // below.
    ASSERT_TRUE(pad && end);
    const auto heads = loader.loadHeads();
    EXPECT_EQ(heads->embedTokens->weight().shape(0), testing::tinyLanceVocabularySize());
    EXPECT_LT(*pad, testing::tinyLanceVocabularySize());
    const auto ids = tokenizer.encode("<|im_start|>user\nmake the cat blue<|im_end|>");
    // Token ids index the rows of the embedding table, so an id at or above the vocabulary size
    // would have no row.
    for (std::int32_t id : ids) EXPECT_LT(id, testing::tinyLanceVocabularySize());

    // The widths have to be those the folder was written with, since the VAE file's shapes depend
    // on them.
    const auto decoder = WanVAE::loadDecoder(loader.vaeURL(), testing::kTinyLanceVAEWidths);
    const auto encoder = WanVAE::loadEncoder(loader.vaeURL(), testing::kTinyLanceVAEWidths);
    const mx::array latents = WanVAE::encode(*encoder, mx::zeros({1, 1, 32, 32, 3}));
    // Each side shrinks by 16, from 32 to 2, and the three colour channels become 48 latent ones,
    // still on the last axis.
    EXPECT_EQ(latents.shape(), (mx::Shape{1, 1, 2, 2, 48}));
    const QwenVisionConfig vision = QwenVisionConfig::load(loader.configURL());
    // The vision settings come from the same config.json, and the vision output must be as wide as
    // the language model's hidden states.
    EXPECT_EQ(vision.outHiddenSize, loader.config().hiddenSize);
    const auto tower = QwenVisionTower::load(loader.visionURL(), vision);
    EXPECT_EQ(tower->config(), vision);
}

TEST(LanceLoader, QuantizationRule) {
    moravel::testing::TempDir dir;
    TinyLanceOptions options;
    options.writeModel = options.writeVAE = options.writeVision = options.writeTokenizer = false;
    testing::writeTinyLanceFolder(dir.path(), options);
    const std::optional<LanceLinearQuantization> none, four{{64, 4, "affine"}}, eight{{64, 8, "affine"}};
    // The paths sit on both sides of the mixed4 borders for 36 layers: 1 and 2 at the start, 33
    // and 34 at the end, plus an attention projection in the middle. Generation MLPs are quantized
    // from layer 2 up to and including 33, that is, below 36 - 2.
    const std::vector<std::string> paths{"layers.1.mlp.gate_proj", "layers.2.mlp.gate_proj", "layers.33.mlp.down_proj",
                                         "layers.34.mlp.up_proj", "layers.10.self_attn.q_proj"};
    struct Case {
        LanceQuantization quantization;
        LanceExpert expert;
        std::vector<std::optional<LanceLinearQuantization>> expected;
    };
    const std::vector<Case> cases{
        {LanceQuantization::mixed4, LanceExpert::generation, {none, four, four, none, none}},
        {LanceQuantization::mixed4, LanceExpert::understanding, {four, four, four, four, four}},
        {LanceQuantization::int8, LanceExpert::generation, {eight, eight, eight, eight, eight}},
        {LanceQuantization::int8, LanceExpert::understanding, {eight, eight, eight, eight, eight}},
        {LanceQuantization::bf16, LanceExpert::generation, {none, none, none, none, none}},
    };
    for (const Case& c : cases) {
        const LanceLoader loader(dir.path(), c.quantization);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(std::string(rawValue(c.quantization)) + " " + std::string(rawValue(c.expert)) + " " + paths[i]);
            // The layer count is passed in, so 36 applies here whatever the tiny configuration
            // says.
            EXPECT_EQ(loader.quantizationFor(paths[i], c.expert, 36), c.expected[i]);
        }
    }
    const LanceLoader mixed(dir.path(), LanceQuantization::mixed4);
    // A path without a readable layer number, or one that stops before naming a projection, is
    // left plain.
    for (const std::string path : {"layers.x.mlp.up_proj", "mlp.up_proj", "layers.5.self_attn", "layers.5"})
        EXPECT_EQ(mixed.quantizationFor(path, LanceExpert::generation, 36), none) << path;
    // Empty parts between dots are dropped, so this reads as layers.5.mlp.up_proj, and layer 5
    // lies within the quantized range.
    EXPECT_EQ(mixed.quantizationFor("..layers..5..mlp.up_proj", LanceExpert::generation, 36), four);

    EXPECT_EQ(lanceQuantization("int8"), LanceQuantization::int8);
    EXPECT_EQ(lanceQuantization("mixed4"), LanceQuantization::mixed4);
    // The names match exactly: other letter case, a leading space or an unlisted width gives no
    // value.
    for (const char* text : {"INT8", "Bf16", "", "int4", " int8"}) EXPECT_EQ(lanceQuantization(text), std::nullopt);
    ASSERT_EQ(allLanceQuantizations().size(), 3u);
    EXPECT_EQ(rawValue(allLanceQuantizations()[0]), "bf16");
}

}  // namespace
}  // namespace moravel::lance
