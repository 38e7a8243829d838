// Packed weights turn the layers of a fresh module tree into quantized ones.
#include "image/bonsai_quantized_layers.h"

#include <gtest/gtest.h>

#include "image/bonsai_pipeline_error.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/normalization.h"
#include "nn/quantized.h"
#include "nn_test_support.h"

namespace moravel::image {
namespace {

namespace mx = mlx::core;
using nn::testing::doubles;

// One layer that can be packed beside a norm that cannot. `addChild` registers each under its
// name, which gives the paths "blocks.0.norm_q" and "blocks.0.proj" used by the tests.
class Block : public nn::Module {
public:
    Block()
        : norm_q(addChild<nn::UnaryLayer>("norm_q", std::make_shared<nn::RMSNorm>(64))),
          proj(addChild<nn::UnaryLayer>("proj", std::make_shared<nn::Linear>(64, 32))) {}
    nn::Child<nn::UnaryLayer> norm_q, proj;
};

class Tree : public nn::Module {
public:
    Tree()
        : x_embedder(addChild<nn::UnaryLayer>("x_embedder", std::make_shared<nn::Linear>(64, 16, false))),
          embed(addChild<nn::EmbeddingLayer>("embed", std::make_shared<nn::Embedding>(10, 64))) {
        // The list names its items by position, so the first block is found under "blocks.0". The
        // handle comes from `append`, which runs in the constructor body; that is why `block` is
        // optional.
        auto list = std::make_shared<nn::ModuleList>();
        block = list->append(std::make_shared<Block>());
        addChild("blocks", list);
    }
    nn::Child<nn::UnaryLayer> x_embedder;
    nn::Child<nn::EmbeddingLayer> embed;
    std::optional<nn::Child<Block>> block;
};

// The tree's own parameters, with the named layers' weights packed (4 bits, groups of 32).
nn::WeightMap packedTable(const nn::Module& tree,
                          std::initializer_list<std::pair<const char*, bool>> packed) {
    nn::WeightMap table;
    // Starting from all parameters leaves the layers that are not named with their float weights
    // and without scales.
    for (const auto& [key, value] : tree.parameters()) table.emplace(key, value);
    for (const auto& [path, offsets] : packed) {
        const std::string p = path;
        const mx::array weight = nn::testing::randomArray(table.at(p + ".weight").shape(), mx::float32, 5);
        // The parts are packed weights, scales and offsets. A row of 64 values at 4 bits takes 64
        // · 4 / 32 = 8 words and has 64 / 32 = 2 groups, so a {32, 64} weight becomes {32, 8} with
        // {32, 2} scales.
        auto parts = mx::quantize(weight, 32, 4);
        // The float weight is already in the table and has to be overwritten; `emplace` would keep
        // it. The scales and offsets are new keys.
        table.insert_or_assign(p + ".weight", parts[0]);
        table.emplace(p + ".scales", parts[1]);
        if (offsets) table.emplace(p + ".biases", parts[2]);
    }
    return table;
}

TEST(BonsaiQuantizedLayers, PackedLinearAndEmbeddingLayersBecomeQuantized) {
    Tree tree;
    const nn::WeightMap table =
        packedTable(tree, {{"x_embedder", false}, {"blocks.0.proj", true}, {"embed", true}});
    // Taken before the swap, to compare with the bias of the layer that replaces this one.
    const mx::array projBias = *tree.module("blocks.0.proj")->parameter("bias");
    // The swap comes first: the packed arrays belong to the quantized layers, and `update` then
    // hands them over by key.
    quantizedLayer(tree, table, 32, 4);
    tree.update(table);

    auto x = std::dynamic_pointer_cast<nn::QuantizedLinear>(tree.module("x_embedder"));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->parameter("biases"), nullptr);  // no offsets in the table
    // "biases" are the offsets of the packing, "bias" is the term a linear layer adds. This layer
    // was built without the latter.
    EXPECT_EQ(x->parameter("bias"), nullptr);
    auto proj = std::dynamic_pointer_cast<nn::QuantizedLinear>(tree.module("blocks.0.proj"));
    ASSERT_TRUE(proj);
    EXPECT_EQ(doubles(*proj->parameter("bias")), doubles(projBias));  // the layer keeps its bias
    auto embed = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(tree.module("embed"));
    ASSERT_TRUE(embed);
    // Equal ids mean that the layer holds the very arrays of the table, not copies of them.
    for (const char* key : {"weight", "scales", "biases"})
        EXPECT_EQ(embed->parameter(key)->id(), table.at(std::string("embed.") + key).id()) << key;
    // Called through the member handle, which was made before the swap and must now lead to the
    // new layer. One id gives one unpacked row of 64.
    EXPECT_EQ(tree.embed(mx::array({3}, {1})).shape(), (mx::Shape{1, 64}));
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::RMSNorm>(tree.module("blocks.0.norm_q")));

    // The owners call the new layers.
    const mx::array in = nn::testing::randomArray({2, 64}, mx::float32, 6);
    // The reference unpacks the weight and multiplies in float. The zeros stand for the offsets
    // the table lacks: 16 rows of two groups.
    const mx::array dense = mx::matmul(
        in, mx::transpose(mx::dequantize(table.at("x_embedder.weight"), table.at("x_embedder.scales"),
                                         mx::zeros({16, 2}), 32, 4)));
    EXPECT_TRUE(nn::testing::closeTo(doubles(tree.x_embedder(in)), doubles(dense), {1e-5, 1e-5}));
}

TEST(BonsaiQuantizedLayers, LayersWithoutBothKeysStayAsTheyAre) {
    Tree tree;
    nn::WeightMap table = packedTable(tree, {});
    // The shape is that of a packed weight, but the key alone does not make a layer quantized.
    table.insert_or_assign("blocks.0.proj.weight", mx::zeros({32, 8}, mx::uint32));  // no scales
    table.emplace("x_embedder.scales", mx::ones({16, 2}));                           // no weight entry
    table.erase("x_embedder.weight");
    quantizedLayer(tree, table, 32, 4);
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::Linear>(tree.module("blocks.0.proj")));
    EXPECT_TRUE(std::dynamic_pointer_cast<nn::Linear>(tree.module("x_embedder")));
}

TEST(BonsaiQuantizedLayers, PackedNormIsRefusedBeforeAnythingIsReplaced) {
    Tree tree;
    nn::WeightMap table = packedTable(tree, {{"x_embedder", false}, {"embed", true}});
    // The norm's own weight is already in the table, so with scales added it has both keys and
    // looks packed.
    table.emplace("blocks.0.norm_q.scales", mx::ones({64}));
    // Keeps pointers to the modules, so that a replaced layer shows up as a different pointer.
    const auto before = tree.namedModules();
    try {
        quantizedLayer(tree, table, 32, 4);
        ADD_FAILURE() << "accepted";
    } catch (const BonsaiPipelineError& error) {
        EXPECT_EQ(error, BonsaiPipelineError::unexpectedQuantization(
                             "blocks.0.norm_q is not a linear or embedding layer"));
    }
    const auto after = tree.namedModules();
    ASSERT_EQ(after.size(), before.size());
    // x_embedder and embed could have been packed, yet they too must be the same objects: the
    // whole tree is checked before the first swap.
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
}

TEST(BonsaiPipelineError, Descriptions) {
    // The size case breaks both rules of its message: 1000 / 16 is 62.5, and 240 is below 256. The
    // path and the format name given to two of the errors do not appear in their messages.
    const std::pair<BonsaiPipelineError, std::string> cases[] = {
        {BonsaiPipelineError::missingFile("vae/config.json"),
         "A file needed for photo magic is missing. Delete the photo magic files in Settings › Drawing and "
         "download "
         "them again."},
        {BonsaiPipelineError::invalidSize(1000, 240),
         "Image size 1000×240 is not supported; both sides must be multiples of 16 between 256 and 1024."},
        {BonsaiPipelineError::invalidSteps(51), "Step count 51 is not supported."},
        {BonsaiPipelineError::unexpectedQuantization("mlx-packed-affine-v2"),
         "The photo magic files are not in the expected format. Delete them in Settings › Drawing and "
         "download them "
         "again."},
        {BonsaiPipelineError::invalidReference(), "The photo could not be read."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // The path left out of the message can still be read here, and it takes part in the comparison
    // below.
    EXPECT_EQ(BonsaiPipelineError::missingFile("vae/config.json").text(), "vae/config.json");
    EXPECT_FALSE(BonsaiPipelineError::missingFile("a") == BonsaiPipelineError::missingFile("b"));
    EXPECT_EQ(BonsaiPipelineError::invalidSize(1000, 240).second(), 240);
}

}  // namespace
}  // namespace moravel::image
