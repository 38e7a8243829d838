// Style adapters over the Flux2 transformer's linear layers, and the confined adapter folder.
#include "image/flux2_style_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "flux2_test_support.h"
#include "image/bonsai_pipeline_error.h"
#include "image/flux2_transformer.h"
#include "support/temp_dir.h"

namespace moravel::image {
namespace {

using namespace testing;

// A model small enough to build for each case: 4 heads × 8 = 32 values wide, with the four rotary
// axes adding up to the head size of 8.
std::unique_ptr<Flux2Transformer2DModel> smallModel() {
    Flux2TransformerConfiguration c;
    c.numLayers = 1;
    c.numSingleLayers = 4;
    c.numAttentionHeads = 4;
    c.attentionHeadDim = 8;
    c.axesDimsRope = {2, 2, 2, 2};
    c.inChannels = 8;
    c.jointAttentionDim = 12;
    c.timestepGuidanceChannels = 8;
    auto model = std::make_unique<Flux2Transformer2DModel>(c);
    // Computes the lazily created weights once, before a test reads or replaces any layer.
    model->evalParameters();
    return model;
}

// A maps the input down to the rank and B maps it up to the output, so their shapes are [rank, in]
// and [out, rank]. Two seeds are used per pair, so callers step theirs by 2.
nn::WeightMap pair(const std::string& path, int rank, int in, int out, std::uint64_t seed) {
    return {{path + ".lora_A.weight", randomArray({rank, in}, mx::float32, seed)},
            {path + ".lora_B.weight", randomArray({out, rank}, mx::float32, seed + 1)}};
}

nn::WeightMap merged(std::initializer_list<nn::WeightMap> parts) {
    nn::WeightMap out;
    // insert keeps the first entry when a key occurs twice, so the parts should have distinct
    // paths.
    for (const auto& p : parts) out.insert(p.begin(), p.end());
    return out;
}

const char* kToQ = "transformer_blocks.0.attn.to_q";
const char* kToOut = "single_transformer_blocks.3.attn.to_out";

TEST(Flux2StyleAdapter, AddsTheScaledLowRankBranch) {
    auto model = smallModel();
    // Fetched before apply, which puts another module at this path; the plain output is the
    // reference for the adapted one.
    const auto base = std::dynamic_pointer_cast<nn::Linear>(model->module(kToQ));
    const mx::array x = randomArray({3, 32}, mx::float32, 11);
    const mx::array plain = (*base)(x);
    // D = 32; to_out of a single block is [32, 32 + 96].
    const nn::WeightMap adapter = merged({pair(kToQ, 2, 32, 32, 1), pair(kToOut, 3, 128, 32, 3)});
    const auto keysBefore = model->parameters().size();
    // The result counts adapted layers, not tensors: two pairs, four tensors, 2.
    EXPECT_EQ(Flux2StyleAdapter::apply(adapter, *model, mx::float32, 0.5f), 2);
    EXPECT_EQ(model->parameters().size(), keysBefore);  // the branch is no parameter
    EXPECT_EQ(model->module(kToQ)->typeName(), "AdaptedLinear");
    EXPECT_EQ(model->module(kToOut)->typeName(), "AdaptedLinear");

    const auto& adapted = dynamic_cast<const nn::UnaryLayer&>(*model->module(kToQ));
    const mx::array a = adapter.at(std::string(kToQ) + ".lora_A.weight");
    const mx::array b = adapter.at(std::string(kToQ) + ".lora_B.weight");
    // The expected output is base(x) + scale · (x·Aᵀ)·Bᵀ. With rank 2 the shapes run [3, 32] to
    // [3, 2] and back to [3, 32].
    const mx::array expected = mx::add(
        plain, mx::multiply(mx::array(0.5f), mx::matmul(mx::matmul(x, mx::transpose(a)), mx::transpose(b))));
    EXPECT_TRUE(closeTo(doubles(adapted(x)), doubles(expected), {1e-5, 1e-5}));

    auto untouched = smallModel();
    const auto base2 = std::dynamic_pointer_cast<nn::Linear>(untouched->module(kToQ));
    const mx::array before = (*base2)(x);
    // At scale 0 the layer is still wrapped, yet its output must equal the plain one exactly.
    Flux2StyleAdapter::apply(pair(kToQ, 2, 32, 32, 1), *untouched, mx::float32, 0.0f);
    EXPECT_EQ(doubles(dynamic_cast<const nn::UnaryLayer&>(*untouched->module(kToQ))(x)), doubles(before));
}

TEST(Flux2StyleAdapter, MismatchesLeaveTheModelUnchanged) {
    struct Case {
        const char* name;
        nn::WeightMap adapter;
        std::string detail;
    };
    // The detail is a general phrase for the first two cases, with three tensors and one, and
    // otherwise the path of the offending layer. That includes two tensors whose paths do not
    // match. Several cases also carry a valid pair, so everything must be checked before the first
    // layer is replaced.
    const Case cases[] = {
        {"extra alpha", merged({pair(kToQ, 2, 32, 32, 1), {{"alpha", mx::array(1.0f)}}}),
         "unpaired adapter tensors"},
        {"lone B", {{std::string(kToQ) + ".lora_B.weight", mx::zeros({32, 2})}}, "unpaired adapter tensors"},
        {"norm", merged({pair(kToQ, 2, 32, 32, 1), pair("transformer_blocks.0.attn.norm_q", 2, 8, 8, 3)}),
         "transformer_blocks.0.attn.norm_q"},
        {"no such layer", pair("transformer_blocks.7.attn.to_q", 2, 32, 32, 1),
         "transformer_blocks.7.attn.to_q"},
        {"A one column too wide", merged({pair(kToOut, 3, 128, 32, 3), pair(kToQ, 2, 33, 32, 1)}), kToQ},
        {"ranks differ",
         {{std::string(kToQ) + ".lora_A.weight", mx::zeros({2, 32})},
          {std::string(kToQ) + ".lora_B.weight", mx::zeros({32, 3})}},
         kToQ},
        {"partner under another path",
         {{std::string(kToQ) + ".lora_A.weight", mx::zeros({2, 32})},
          {std::string(kToOut) + ".lora_B.weight", mx::zeros({32, 2})}},
         kToQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = smallModel();
        try {
            Flux2StyleAdapter::apply(c.adapter, *model, mx::float32, 1.0f);
            ADD_FAILURE() << "no error";
        } catch (const Flux2StyleAdapter::AdapterError& e) {
            // The detail tells the cases apart, while the description shown to the user is the
            // same for all of them.
            EXPECT_EQ(e.detail(), c.detail);
            EXPECT_EQ(e.description(),
                      "The style files are not in the expected format. Delete them in Settings › Photo magic "
                      "& styles "
                      "and download them again.");
        }
        // Walks every leaf, not just the named layer, because a valid pair beside the bad one
        // could have been applied already.
        for (const auto& [path, module] : model->leafModules())
            EXPECT_EQ(module->typeName().rfind("Adapted", 0), std::string::npos) << path;
    }
}

TEST(Flux2StyleAdapter, QuantizedLayersKeepTheirPackedWeights) {
    auto model = smallModel();
    const auto linear = std::dynamic_pointer_cast<nn::Linear>(model->module(kToQ));
    const auto quantized = nn::QuantizedLinear::fromLinear(*linear, 32, 4);
    // The packed layer has to be in place before apply, so that the adapter meets a quantized
    // layer and not the plain one. With 32 columns and groups of 32, each row is one group.
    model->updateModules({{kToQ, quantized}});
    const mx::array x = randomArray({2, 32}, mx::bfloat16, 4);
    // Scale 0 silences the branch, so the outputs can be compared exactly even in bfloat16.
    EXPECT_EQ(Flux2StyleAdapter::apply(pair(kToQ, 2, 32, 32, 1), *model, mx::bfloat16, 0.0f), 1);
    const auto adapted = std::dynamic_pointer_cast<AdaptedQuantizedLinear>(model->module(kToQ));
    // Stops the test here when the layer has another type, since the lines below dereference the
    // pointer.
    ASSERT_TRUE(adapted);
    EXPECT_EQ(adapted->groupSize(), 32);
    EXPECT_EQ(adapted->bits(), 4);
    // The packed arrays must stay equal to the originals: the branch is added to the output and
    // not merged into the weights, which would mean quantizing them again.
    EXPECT_EQ(doubles(adapted->packed().weight), doubles(quantized->packed().weight));
    EXPECT_EQ(doubles(adapted->packed().scales), doubles(quantized->packed().scales));
    EXPECT_EQ(doubles(*adapted->packed().offsets), doubles(*quantized->packed().offsets));
    EXPECT_EQ(doubles((*adapted)(x)), doubles((*quantized)(x)));
}

TEST(Flux2StyleAdapter, AdaptersAreFoundByIdInsideTheirFolderOnly) {
    ::moravel::testing::TempDir dir;
    const auto folder = dir / "Styles";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "ink-wash_2.safetensors") << "x";
    std::ofstream(dir / "outside.safetensors") << "x";
    // The link itself sits inside the folder but its target does not, so a check of the unresolved
    // path would let it through.
    std::filesystem::create_symlink(dir / "outside.safetensors", folder / "escape.safetensors");
    // A directory with a fitting name: existence alone is not enough, it must be a file.
    std::filesystem::create_directories(folder / "folder.safetensors");

    // The result has its links resolved, so the expectation must too; a temporary folder may
    // itself be reached through a link.
    EXPECT_EQ(resolveStyleAdapter(folder, "ink-wash_2"),
              std::filesystem::canonical(folder / "ink-wash_2.safetensors"));
    for (const char* id :
         {"missing", "../outside", "escape", "folder", "", ".", "..", "a/b", "/etc/passwd"}) {
        SCOPED_TRACE(id);
        try {
            resolveStyleAdapter(folder, id);
            ADD_FAILURE() << "resolved";
        } catch (const BonsaiPipelineError& e) {
            // An id that leaves the folder gets the same code as one that does not exist.
            EXPECT_EQ(e.code(), BonsaiPipelineError::Code::missingFile);
        }
    }
    // The host's own folder lives under the data folder.
    EXPECT_EQ(styleAdaptersDirectory().filename(), "Styles");
}

}  // namespace
}  // namespace moravel::image
