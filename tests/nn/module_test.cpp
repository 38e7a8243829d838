// Module trees: key paths, strict updates, replacement by path, modes.
#include <gtest/gtest.h>

#include <algorithm>

#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/normalization.h"
#include "nn/quantized.h"
#include "nn_test_support.h"

namespace moravel::nn {
namespace {

using testing::doubles;

// Builds a small model of two blocks and checks its module tree through public calls: key paths,
// updates from a weight map, replacement of children by path, and mode and dtype changes that
// reach the whole tree. Block and Model register children and parameters under names and keep the
// returned handles, so a test can compare what a path finds with what the owner really calls. The
// update tests start from fullWeights, which gives each parameter a matching entry, and then edit
// single keys. Each test builds its own model, so order between tests does not matter.
class Block : public Module {
public:
    explicit Block(int dims)
        : norm(addChild("norm_q", std::make_shared<RMSNorm>(dims))),
          qkv(addChild<UnaryLayer>("to_qkv", std::make_shared<Linear>(dims, 2 * dims, false))) {}
    std::string typeName() const override { return "Block"; }
    mx::array operator()(const mx::array& x) const { return qkv(norm(x)); }

    // Declared before qkv, so it is also registered first; the expected key lists rely on this
    // order. The slot is typed RMSNorm and refuses other layers.
    Child<RMSNorm> norm;
    // Typed by the UnaryLayer interface rather than Linear, which is what lets a QuantizedLinear
    // take this place later.
    Child<UnaryLayer> qkv;
};

class Model : public Module {
public:
    explicit Model(int dims)
        : embed(addChild<EmbeddingLayer>("embed", std::make_shared<Embedding>(10, dims))) {
        auto list = std::make_shared<ModuleList>();
        // The handle returned by append is kept, so blocks[i] and the path "blocks.i" lead to the
        // same Block.
        for (int i = 0; i < 2; ++i) blocks.push_back(list->append(std::make_shared<Block>(dims)));
        addChild("blocks", list);
        scale = addParameter("scale", mx::ones({dims}));
    }
    std::string typeName() const override { return "Model"; }

    Child<EmbeddingLayer> embed;
    std::vector<Child<Block>> blocks;
    // Empty until the constructor body registers the parameter.
    std::optional<Param> scale;
};

std::vector<std::string> keysOf(const std::vector<std::pair<std::string, mx::array>>& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.first);
    return keys;
}

// Makes a map that a strict update accepts: every key present, shapes equal, all float32. The seed
// goes up with each entry, so two parameters of the same shape get different values and a mix-up
// between them would show.
WeightMap fullWeights(const Module& module) {
    WeightMap weights;
    std::uint64_t seed = 1;
    for (const auto& [key, value] : module.parameters())
        weights.emplace(key, testing::randomArray(value.shape(), mx::float32, seed++));
    return weights;
}

TEST(NnModule, NamesParametersAndModulesByKeyPath) {
    Model model(4);
    // A module's own parameters come before those of its children: scale is registered last but
    // listed first. Children follow in registration order, and list items use their index as the
    // name.
    EXPECT_EQ(
        keysOf(model.parameters()),
        (std::vector<std::string>{"scale", "embed.weight", "blocks.0.norm_q.weight", "blocks.0.to_qkv.weight",
                                  "blocks.1.norm_q.weight", "blocks.1.to_qkv.weight"}));
    std::vector<std::string> leaves;
    for (const auto& [path, module] : model.leafModules()) leaves.push_back(path + ":" + module->typeName());
    EXPECT_EQ(leaves, (std::vector<std::string>{"embed:Embedding", "blocks.0.norm_q:RMSNorm",
                                                "blocks.0.to_qkv:Linear", "blocks.1.norm_q:RMSNorm",
                                                "blocks.1.to_qkv:Linear"}));
    // The model itself is not counted: 1 + 1 + 2 + 4 = 8.
    EXPECT_EQ(model.namedModules().size(), 8u);  // embed, blocks, 2 blocks, 4 layers
    EXPECT_EQ(model.module("blocks.1.to_qkv"), model.blocks[1]->qkv.get());
    // The list has indices 0 and 1, so a path past its end gives null instead of throwing.
    EXPECT_EQ(model.module("blocks.2"), nullptr);
    // A path that ends at a parameter is not a module path, even though its prefix is one.
    EXPECT_EQ(model.module("blocks.0.to_qkv.weight"), nullptr);
}

TEST(NnModule, StrictUpdateFillsEveryParameterAsGiven) {
    Model model(4);
    WeightMap weights = fullWeights(model);
    // A float parameter takes any float type as it is.
    weights.insert_or_assign("blocks.1.norm_q.weight", testing::randomArray({4}, mx::bfloat16, 99));
    model.update(weights);
    for (const auto& [key, value] : model.parameters()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(value.dtype(), weights.at(key).dtype());
        // Exact comparison works for the bfloat16 entry too, since each bfloat16 value has an
        // exact float32 form.
        EXPECT_EQ(doubles(value), doubles(weights.at(key)));
    }
    // The layers read their updated parameters.
    const mx::array x = testing::randomArray({3, 4}, mx::float32, 7);
    const auto& w = weights.at("blocks.0.to_qkv.weight");
    const auto& g = weights.at("blocks.0.norm_q.weight");
    // The weight is stored as {outputs, inputs}, here {8, 4}, so it is transposed to multiply rows
    // of x: {3, 4} by {4, 8} gives {3, 8}.
    const mx::array expected = mx::matmul(mx::fast::rms_norm(x, g, 1e-5f), mx::transpose(w));
    EXPECT_TRUE(testing::closeTo(doubles(model.blocks[0](x)), doubles(expected), {1e-6, 1e-6}));
}

TEST(NnModule, RefusedUpdateNamesTheKeyAndChangesNothing) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(WeightMap&);
        UpdateError::Kind kind;
        const char* key;
    };
    const Case cases[] = {
        {"missing key", [](WeightMap& w) { w.erase("blocks.1.to_qkv.weight"); },
         UpdateError::Kind::missingParameter, "blocks.1.to_qkv.weight"},
        {"extra key", [](WeightMap& w) { w.emplace("blocks.0.to_qkv.bias", mx::zeros({8})); },
         UpdateError::Kind::unusedKey, "blocks.0.to_qkv.bias"},
        {"key past the list", [](WeightMap& w) { w.emplace("blocks.2.norm_q.weight", mx::ones({4})); },
         UpdateError::Kind::unusedKey, "blocks.2.norm_q.weight"},
        {"wrong shape", [](WeightMap& w) { w.insert_or_assign("blocks.0.norm_q.weight", mx::ones({5})); },
         UpdateError::Kind::shapeMismatch, "blocks.0.norm_q.weight"},
        {"transposed weight",
         [](WeightMap& w) {
             // {4, 8} holds the same 32 elements as the right shape {8, 4}, so a check of the
             // element count alone would let it through.
             w.insert_or_assign("blocks.1.to_qkv.weight", mx::ones({4, 8}));
         },
         UpdateError::Kind::shapeMismatch, "blocks.1.to_qkv.weight"},
        {"integer for a float", [](WeightMap& w) { w.insert_or_assign("scale", mx::ones({4}, mx::uint32)); },
         UpdateError::Kind::dtypeMismatch, "scale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model(4);
        // Holding these arrays also keeps their descriptors alive, so an id cannot be reused by a
        // new array before the comparison below.
        const auto before = model.parameters();
        WeightMap weights = fullWeights(model);
        c.edit(weights);
        try {
            model.update(weights);
            // Reached only if update returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.key(), c.key);
            EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
        }
        const auto after = model.parameters();
        ASSERT_EQ(after.size(), before.size());
        // Equal ids mean the parameters were never reassigned. The other entries in the map stay
        // valid, so an update that assigned while still checking would change some ids here.
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].second.id(), before[i].second.id());
    }
}

TEST(NnModule, PackedWordsMustStayPackedWords) {
    auto layer = QuantizedLinear::fromLinear(Linear(64, 8), 32, 4);
    WeightMap weights;
    // Starting from the layer's own arrays leaves the dtype of "weight" as the only difference.
    for (const auto& [key, value] : layer->parameters()) weights.emplace(key, value);
    weights.insert_or_assign("weight", mx::astype(weights.at("weight"), mx::float32));
    try {
        layer->update(weights);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.kind(), UpdateError::Kind::dtypeMismatch);
        EXPECT_EQ(error.key(), "weight");
    }
}

TEST(NnModule, ReplacesModulesByPathAllOrNothing) {
    // 32 inputs, so that one quantization group of 32 fills a row.
    Model model(32);
    model.update(fullWeights(model));
    const mx::array x = testing::randomArray({2, 32}, mx::float32, 3);
    // This pointer keeps the float layer alive after it is replaced; its weight gives the expected
    // result further down.
    auto linear = std::dynamic_pointer_cast<Linear>(model.module("blocks.1.to_qkv"));
    ASSERT_TRUE(linear);
    auto quantized = QuantizedLinear::fromLinear(*linear, 32, 8);

    // A bad entry stops the whole replacement.
    const std::vector<std::pair<std::string, ModulePtr>> refused[] = {
        {{"blocks.1.to_qkv", quantized}, {"blocks.0.norm_q", quantized}},  // the slot takes only RMSNorm
        {{"blocks.1.to_qkv", quantized}, {"blocks.0.to_kv", quantized}},
        {{"blocks.1.to_qkv", quantized}, {"blocks.1.to_qkv.weight", quantized}},
        {{"blocks.1.to_qkv", quantized}, {"", quantized}},
    };
    // Each list puts the valid entry first, so replacing one by one would already have swapped
    // to_qkv by the time the bad entry is met.
    for (const auto& replacements : refused) {
        SCOPED_TRACE(replacements.back().first);
        EXPECT_THROW(model.updateModules(replacements), std::invalid_argument);
        EXPECT_EQ(model.module("blocks.1.to_qkv"), linear);
    }

    // Set before the swap, so the new layer has to take the mode from the tree.
    model.eval();
    model.updateModules({{"blocks.1.to_qkv", quantized}});
    EXPECT_EQ(model.module("blocks.1.to_qkv"), quantized);
    EXPECT_FALSE(quantized->training());  // takes the tree's mode
    std::vector<std::string> keys = keysOf(model.parameters());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "blocks.1.to_qkv.scales"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "blocks.1.to_qkv.biases"), keys.end());
    // The owner's slot now calls the quantized layer: 8-bit weights stay close to the float ones.
    const mx::array before = mx::matmul(mx::fast::rms_norm(x, model.blocks[1]->norm->weight(), 1e-5f),
                                        mx::transpose(linear->weight()));
    EXPECT_TRUE(testing::closeTo(doubles(model.blocks[1](x)), doubles(before), {2e-2, 2e-2}));
    // Exact, because both sides run the same quantized layer on the same normalized input; this
    // shows that the slot calls the new object and not the old one.
    EXPECT_EQ(doubles(model.blocks[1](x)), doubles((*quantized)(model.blocks[1]->norm(x))));
}

TEST(NnModule, ModeAndDtypeReachTheWholeTree) {
    Model model(4);
    EXPECT_TRUE(model.training());
    model.eval();
    for (const auto& [path, module] : model.namedModules()) EXPECT_FALSE(module->training()) << path;
    model.train();
    EXPECT_TRUE(model.blocks[1]->norm->training());

    auto layer = QuantizedLinear::fromLinear(Linear(32, 4), 32, 4);
    layer->setDtype(mx::bfloat16);
    EXPECT_EQ(layer->parameter("weight")->dtype(), mx::uint32);  // packed words are not floats
    EXPECT_EQ(layer->parameter("scales")->dtype(), mx::bfloat16);
    model.setDtype(mx::float16);
    for (const auto& [key, value] : model.parameters()) EXPECT_EQ(value.dtype(), mx::float16) << key;
    // A dtype for the whole tree must be a float type.
    EXPECT_THROW(model.setDtype(mx::int32), std::invalid_argument);
}

}  // namespace
}  // namespace moravel::nn
