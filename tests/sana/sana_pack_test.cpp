// pack.json, the pack's error texts, and reading a component's weights with quantized layers.
#include "sana/sana_pack.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../nn/nn_test_support.h"
#include "nn/linear.h"
#include "nn/normalization.h"
#include "nn/quantized.h"
#include "sana_test_pack.h"
#include "support/temp_dir.h"

namespace moravel::sana {
namespace {

using nn::testing::closeTo;
using nn::testing::doubles;
using nn::testing::randomArray;

// Builds a valid pack.json with the twelve keys decode reads plus an unknown one, "extra". Each
// call parses a fresh object, so a test can erase or overwrite a key without affecting the next
// case.
nlohmann::json packJson() {
    return nlohmann::json::parse(R"({
        "format": 1, "storageDType": "float16", "textEncoderBits": 8, "transformerBits": 4,
        "groupSize": 64, "complexHumanInstruction": ["Given a user prompt:", "User Prompt: "],
        "maxSequenceLength": 300, "sigmaData": 0.5, "maxTimestep": 1.5708,
        "intermediateTimestep": 1.3, "guidanceScale": 4.5, "source": "org/model@abc", "extra": true})");
}

TEST(SanaPackSettings, DecodesTheTwelveKeysAndWritesThemBack) {
    const auto s = SanaPackSettings::decode(packJson());
    EXPECT_EQ(s.format, 1);
    EXPECT_EQ(s.storageDType, "float16");
    EXPECT_EQ(s.textEncoderBits, 8);
    EXPECT_EQ(s.transformerBits, 4);
    EXPECT_EQ(s.groupSize, 64);
    EXPECT_EQ(s.complexHumanInstruction, (std::vector<std::string>{"Given a user prompt:", "User Prompt: "}));
    EXPECT_EQ(s.maxSequenceLength, 300);
    EXPECT_EQ(s.sigmaData, 0.5f);
    // Neither 1.5708 nor 1.3 is exact in binary. The expected values carry the f suffix because
    // the stored float, widened to double, would not equal the double literal.
    EXPECT_EQ(s.maxTimestep, 1.5708f);
    EXPECT_EQ(s.intermediateTimestep, 1.3f);
    EXPECT_EQ(s.guidanceScale, 4.5f);
    EXPECT_EQ(s.source, "org/model@abc");
    // The round trip also guards encode: a key it left out would make this second decode throw.
    EXPECT_EQ(SanaPackSettings::decode(s.encode()), s);
    // The input has thirteen keys, so twelve here means that "extra" was accepted on reading and
    // dropped on writing.
    EXPECT_EQ(s.encode().size(), 12u);
}

// Takes a valid object and spoils one key at a time, so a throw can only come from that key.
// Absent and wrongly typed keys must both surface as the JSON library's exception, while a
// well-typed but unusable value is a SanaPackError.
TEST(SanaPackSettings, EveryKeyIsRequiredAndTyped) {
    // The four keys whose fields have initial values are as required as the rest.
    for (const char* key : {"format", "storageDType", "textEncoderBits", "transformerBits", "groupSize",
                            "complexHumanInstruction", "maxSequenceLength", "sigmaData", "maxTimestep",
                            "intermediateTimestep", "guidanceScale", "source"}) {
        SCOPED_TRACE(key);
        auto json = packJson();
        json.erase(key);
        EXPECT_THROW(SanaPackSettings::decode(json), nlohmann::json::exception);
    }
    // The numeric cases matter because the library's plain conversion to int would turn 64.5 into
    // 64 without complaint and would not range-check 1e12. Decoding therefore has to check that a
    // number is an integer that fits. The instruction is tried both as an array holding a number
    // and as a bare string instead of an array.
    const std::pair<const char*, nlohmann::json> wrong[] = {
        {"groupSize", 64.5},  {"textEncoderBits", "8"}, {"complexHumanInstruction", {1}},
        {"sigmaData", "0.5"}, {"source", nullptr},      {"complexHumanInstruction", "User Prompt: "},
        {"format", 1e12},
    };
    for (const auto& [key, value] : wrong) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        auto json = packJson();
        json[key] = value;
        EXPECT_THROW(SanaPackSettings::decode(json), nlohmann::json::exception);
    }
    // Zero is a proper integer, so the type checks pass and only the check on the value itself can
    // refuse it.
    auto empty = packJson();
    empty["maxSequenceLength"] = 0;
    EXPECT_THROW(SanaPackSettings::decode(empty), SanaPackError);
}

// missingFile puts "missing " before the path it is given, while unexpected keeps its text
// unchanged. The what() text must agree with description(), so code that catches std::exception
// shows the same message.
TEST(SanaPackError, Descriptions) {
    const std::pair<SanaPackError, std::string> cases[] = {
        {SanaPackError::missingFile("pack.json"), "missing pack.json"},
        {SanaPackError::missingFile("vae/decoder.safetensors"), "missing vae/decoder.safetensors"},
        {SanaPackError::unexpected("steps must be 1-4"), "steps must be 1-4"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_EQ(std::string(error.what()), text);
    }
    // The same argument given to the two factories must not compare equal, since other tests use
    // == to tell which error was thrown.
    EXPECT_FALSE(SanaPackError::missingFile("a") == SanaPackError::unexpected("a"));
}

TEST(SanaPack, ReadsTheSettingsOfAPack) {
    moravel::testing::TempDir dir("sana-pack");
    // The lambda turns the thrown error into a value, so the whole error is compared and not just
    // its type. The directory is still empty here, which makes pack.json the missing file.
    EXPECT_EQ(
        [&] {
            try {
                SanaPack::readSettings(dir.path());
            } catch (const SanaPackError& e) {
                return e;
            }
            // Reached only when nothing was thrown; this value differs from the expected error, so
            // the comparison fails.
            return SanaPackError::unexpected("no error");
        }(),
        SanaPackError::missingFile("pack.json"));
    // Fills the same directory, so the second read differs from the first only in the files now
    // present. The 4 checked below comes from these options.
    sana::testing::writeTinyPack(dir.path(), {.textEncoderBits = 4, .groupSize = 32});
    const auto settings = SanaPack::readSettings(dir.path());
    EXPECT_EQ(settings.textEncoderBits, 4);
    EXPECT_EQ(settings.complexHumanInstruction.back(), "User Prompt: ");
}

TEST(SanaPack, LoadsComponentWeightsConvertingOnlyFloats) {
    moravel::testing::TempDir dir("sana-weights");
    std::filesystem::create_directories(dir.path() / "vae");
    // EXPECT_THROW checks only the type, so the inner handler compares the error and then rethrows
    // it. Without the rethrow the outer check would see no exception and fail.
    EXPECT_THROW(
        try {
            SanaPack::loadComponentWeights(dir.path(), "vae/decoder.safetensors", mx::float16);
        } catch (const SanaPackError& e) {
            EXPECT_EQ(e, SanaPackError::missingFile("vae/decoder.safetensors"));
            throw;
        },
        SanaPackError);
    // These words stand for packed quantized weights, whose bits must survive loading. 0xFFFFFFFF
    // has no exact float32 value, so a detour through floating point would show up in the
    // comparison below.
    const mx::array packed = mx::array({1u, 2u, 0xFFFFFFFFu}, mx::uint32);
    // The file mixes three float types, one of them already the requested float16, with two
    // integer types. save_safetensors does not create directories, so "vae" has to exist by now.
    mx::save_safetensors((dir.path() / "vae" / "decoder.safetensors").string(),
                         {{"a", mx::array({1.5f, -2.25f})},
                          {"b", mx::astype(mx::array({3.0f}), mx::bfloat16)},
                          {"c", mx::astype(mx::array({0.5f}), mx::float16)},
                          {"q", packed},
                          {"i", mx::array({-7}, mx::int32)}});
    const auto weights = SanaPack::loadComponentWeights(dir.path(), "vae/decoder.safetensors", mx::float16);
    EXPECT_EQ(weights.size(), 5u);
    for (const char* key : {"a", "b", "c"}) EXPECT_EQ(weights.at(key).dtype(), mx::float16) << key;
    // Both values are exact in float16, so the conversion from float32 may not change them and no
    // tolerance is needed.
    EXPECT_EQ(doubles(weights.at("a")), (std::vector<double>{1.5, -2.25}));
    EXPECT_EQ(weights.at("q").dtype(), mx::uint32);
    EXPECT_TRUE(mx::array_equal(weights.at("q"), packed).item<bool>());
    EXPECT_EQ(weights.at("i").dtype(), mx::int32);
}

// A component with every kind of leaf: linear layers in a list, an embedding and a norm.
class Component : public nn::Module {
public:
    // Members are initialised in declaration order, and inner is created by appending to blocks,
    // so blocks must stay declared before inner. The linear inputs and the embedding width are 64,
    // which divides into two groups of 32.
    Component()
        : proj(addChild<nn::UnaryLayer>("proj", std::make_shared<nn::Linear>(64, 8, true))),
          embed(addChild<nn::EmbeddingLayer>("embed", std::make_shared<nn::Embedding>(10, 64))),
          norm(addChild("norm", std::make_shared<nn::RMSNorm>(64))),
          blocks(addChild("blocks", std::make_shared<nn::ModuleList>())),
          inner(blocks->append<nn::UnaryLayer>(std::make_shared<nn::Linear>(64, 32, false))) {}
    // The handle has the layer interface as its type, not Linear, so a quantized layer can take
    // the slot and m.proj(x) then runs the replacement.
    nn::Child<nn::UnaryLayer> proj;
    nn::Child<nn::EmbeddingLayer> embed;
    nn::Child<nn::RMSNorm> norm;
    nn::Child<nn::ModuleList> blocks;
    // The same layer as path "blocks.0"; the tests find it by path and call it through this
    // handle.
    nn::Child<nn::UnaryLayer> inner;
};

// Supplies each parameter of Component once, in the shape its layer expects, with linear weights
// stored as outputs × inputs. The fixed seeds make every call return the same values. blocks.0 has
// no bias entry because that layer is built without one.
nn::WeightMap plainWeights() {
    return {{"proj.weight", randomArray({8, 64}, mx::float32, 1)},
            {"proj.bias", randomArray({8}, mx::float32, 2)},
            {"embed.weight", randomArray({10, 64}, mx::float32, 3)},
            {"norm.weight", randomArray({64}, mx::float32, 4)},
            {"blocks.0.weight", randomArray({32, 64}, mx::float32, 5)}};
}

// The weights with the layers under `paths` quantized as the pack converter writes them.
nn::WeightMap quantizedWeights(const std::vector<std::string>& paths, bool offsets = true, int bits = 4) {
    nn::WeightMap weights = plainWeights();
    for (const auto& path : paths) {
        // quantize returns the packed words, the scales and the offsets, in that order. For proj
        // at 4 bits, a row of 64 values becomes 64 × 4 / 32 = 8 words and has 64 / 32 = 2 scales,
        // so the packed weight is 8 × 8 and the scales are 8 × 2.
        auto parts = mx::quantize(weights.at(path + ".weight"), 32, bits, "affine");
        // The packed array replaces the float weight under the same key, so it is the added scales
        // that mark a layer as quantized. emplace would keep the old float weight here.
        weights.insert_or_assign(path + ".weight", parts.at(0));
        weights.emplace(path + ".scales", parts.at(1));
        // The "biases" are the offsets of the groups and are separate from a linear layer's own
        // "bias", which stays in the map as it was.
        if (offsets) weights.emplace(path + ".biases", parts.at(2));
    }
    return weights;
}

// Looks the module up by path on each call, so it reports whatever layer occupies the slot now,
// including a replacement.
std::string typeAt(const nn::Module& m, const std::string& path) {
    return m.module(path)->typeName();
}

// Checks the kind of each layer after applyQuantization and then its output, since a layer could
// have the right type and still hold its initial random weights.
TEST(SanaPackQuantization, LayersWithScalesBecomeQuantized) {
    struct Case {
        std::string name;
        std::vector<std::string> quantized;
        bool offsets;
        int bits;
    };
    const Case cases[] = {
        {"no scales: nothing replaced whatever the bits", {}, true, 4},
        {"linear, embedding and list member", {"proj", "embed", "blocks.0"}, true, 4},
        {"without offsets", {"proj", "embed"}, false, 4},
        {"eight bits", {"blocks.0"}, true, 8},
    };
    const mx::array x = randomArray({3, 64}, mx::float32, 9);
    // Includes 0 and 9, the first and last rows of the ten-row table.
    const mx::array ids = mx::array({0, 9, 4}, mx::int32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nn::WeightMap weights = quantizedWeights(c.quantized, c.offsets, c.bits);
        // A new component for each case, because applyQuantization replaces layers and a second
        // case would start from an already changed module.
        Component m;
        SanaPack::applyQuantization(weights, m, 32, c.bits);
        for (const std::string path : {"proj", "embed", "blocks.0"}) {
            // A layer is expected to change only if the case gave it scales. The first case passes
            // 4 bits like the others, yet all its layers must stay plain.
            const bool expected =
                std::find(c.quantized.begin(), c.quantized.end(), path) != c.quantized.end();
            const std::string base = path == "embed" ? "Embedding" : "Linear";
            EXPECT_EQ(typeAt(m, path), expected ? "Quantized" + base : base) << path;
        }
        // The layers compute with the file's values: scale × q + offset, and the file's bias.
        auto dense = [&](const std::string& path) {
            if (!weights.count(path + ".scales")) return weights.at(path + ".weight");
            const auto offset = weights.find(path + ".biases");
            // Affine dequantization takes an offset for each group, so a file without offsets is
            // the same as one with zeros. Values restored this way differ from the original
            // floats, which is why the comparison uses the file's arrays and not plainWeights.
            return mx::dequantize(
                weights.at(path + ".weight"), weights.at(path + ".scales"),
                offset == weights.end() ? mx::zeros_like(weights.at(path + ".scales")) : offset->second, 32,
                c.bits, "affine");
        };
        // The weight is stored as outputs × inputs, so it is transposed: 3 × 64 times 64 × 8 gives
        // 3 × 8, and the eight biases are added to each row.
        const mx::array proj = mx::add(mx::matmul(x, mx::transpose(dense("proj"))), weights.at("proj.bias"));
        EXPECT_TRUE(closeTo(doubles(m.proj(x)), doubles(proj), {1e-5, 1e-5}));
        EXPECT_TRUE(closeTo(doubles(m.embed(ids)), doubles(mx::take(dense("embed"), ids, 0)), {1e-6, 1e-6}));
        EXPECT_TRUE(closeTo(doubles(m.inner(x)), doubles(mx::matmul(x, mx::transpose(dense("blocks.0")))),
                            {1e-5, 1e-5}));
        // The norm is copied and never quantized, so both tolerances are zero.
        EXPECT_TRUE(closeTo(doubles(m.norm->weight()), doubles(weights.at("norm.weight")), {0, 0}));
    }
}

// Turns the outcome of a call into text, so cases with different error types fit one table and one
// comparison. An exception of another type is not caught and fails the test.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const SanaPackError& e) {
        return "SanaPackError: " + e.description();
    } catch (const nn::UpdateError& e) {
        return "UpdateError " + std::to_string(static_cast<int>(e.kind())) + ": " + e.key();
    }
    return "no error";
}

// Each case spoils one otherwise valid map and expects a particular error. The module must come
// out unchanged even though proj and embed had usable quantized arrays, so a refusal must not
// leave some layers replaced and others not.
TEST(SanaPackQuantization, RefusesWhatCannotBeFilledAndLeavesTheModuleAsItWas) {
    using K = nn::UpdateError::Kind;
    // Writes an update error in the same format as failure(); the two must be changed together.
    auto update = [](K kind, const std::string& key) {
        return "UpdateError " + std::to_string(static_cast<int>(kind)) + ": " + key;
    };
    struct Case {
        std::string name;
        std::function<void(nn::WeightMap&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"scales on a norm", [](auto& w) { w.emplace("norm.scales", mx::ones({2})); },
         "SanaPackError: norm has scales but is not Linear or Embedding"},
        {"scales without their weight",
         [](auto& w) {
             // This leaves a missing weight and a leftover scales key at once, and the leftover
             // key is the one that must be reported.
             w.erase("blocks.0.weight");
             w.emplace("blocks.0.scales", mx::ones({32, 2}));
         },
         update(K::unusedKey, "blocks.0.scales")},
        {"a parameter the file does not fill", [](auto& w) { w.erase("norm.weight"); },
         update(K::missingParameter, "norm.weight")},
        {"a linear bias missing behind a quantized weight", [](auto& w) { w.erase("proj.bias"); },
         update(K::missingParameter, "proj.bias")},
        {"a key the module lacks", [](auto& w) { w.emplace("proj.extra", mx::ones({1})); },
         update(K::unusedKey, "proj.extra")},
        {"a plain weight of another shape",
         [](auto& w) {
             // The number of rows is right, but the layer takes 64 inputs and not 32.
             w.insert_or_assign("blocks.0.weight", mx::ones({32, 32}));
         },
         update(K::shapeMismatch, "blocks.0.weight")},
        {"a packed weight of another layer's shape",
         [](auto& w) {
             // A consistent quantized set with 16 rows, where the layer has 32. Its arrays agree
             // with each other, so only a comparison with the layer can find the mismatch.
             auto parts = mx::quantize(randomArray({16, 64}, mx::float32, 7), 32, 4, "affine");
             w.insert_or_assign("blocks.0.weight", parts.at(0));
             w.insert_or_assign("blocks.0.scales", parts.at(1));
             w.insert_or_assign("blocks.0.biases", parts.at(2));
         },
         update(K::shapeMismatch, "blocks.0.weight")},
        {"a packed table of another width",
         [](auto& w) {
             // The ten rows match, but 32 values at 4 bits pack into 4 words per row, where the
             // 64-wide table needs 8.
             auto parts = mx::quantize(randomArray({10, 32}, mx::float32, 8), 32, 4, "affine");
             w.insert_or_assign("embed.weight", parts.at(0));
             w.insert_or_assign("embed.scales", parts.at(1));
             w.insert_or_assign("embed.biases", parts.at(2));
         },
         update(K::shapeMismatch, "embed.weight")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nn::WeightMap weights = quantizedWeights({"proj", "embed"});
        c.change(weights);
        Component m;
        // Keeps the initial norm weight, which the file would overwrite if loading had gone ahead.
        const mx::array before = m.norm->weight();
        EXPECT_EQ(failure([&] { SanaPack::applyQuantization(weights, m, 32, 4); }), c.expected);
        EXPECT_EQ(typeAt(m, "proj"), "Linear");
        EXPECT_EQ(typeAt(m, "embed"), "Embedding");
        EXPECT_TRUE(mx::array_equal(m.norm->weight(), before).item<bool>());
    }
    // Packed arrays that the pack's bits cannot read name the layer.
    Component m;
    // No packed array can be read at 0 bits. rfind with position 0 returns 0 only if the text
    // starts with the prefix, so the rest of the message is left open.
    EXPECT_EQ(failure([&] {
                  SanaPack::applyQuantization(quantizedWeights({"proj"}), m, 32, 0);
              }).rfind("SanaPackError: proj: ", 0),
              0u);
}

TEST(SanaPack, ATruncatedComponentNeverLoads) {
    moravel::testing::TempDir dir("sana-truncated");
    sana::testing::writeTinyPack(dir.path(), {.textEncoderBits = 4});
    const auto file = dir.path() / "text_encoder" / "model.safetensors";
    // Taken from a complete file, since the loop shortens the file it reads.
    const auto size = std::filesystem::file_size(file);
    // One missing byte damages only the end of the tensor data, half the file loses much more, and
    // 100 bytes hold little beyond the start of the header. The third value is spelled uintmax_t
    // because a braced list needs a single type.
    for (const auto cut : {size - 1, size / 2, std::uintmax_t{100}}) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(size));
        // Restores the whole file first, so each cut is made from a full pack and not from the
        // previous remainder.
        sana::testing::writeTinyPack(dir.path(), {.textEncoderBits = 4});
        std::filesystem::resize_file(file, cut);
        Gemma2TextEncoder encoder(sana::testing::tinyGemma2Configuration());
        // Arrays loaded from a file are read lazily, so a short file may be noticed either on
        // opening or when values are needed. Both calls are therefore inside the check, and the
        // exception type is left open.
        EXPECT_ANY_THROW({
            const auto weights =
                SanaPack::loadComponentWeights(dir.path(), "text_encoder/model.safetensors", mx::float32);
            SanaPack::applyQuantization(weights, encoder, 32, 4);
        });
    }
}

}  // namespace
}  // namespace moravel::sana
