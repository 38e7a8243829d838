// One Lance picture edit at the shipped shapes with random weights, for bench/lance/lance_edit.sh.
//   lance_edit write FOLDER   writes the model folder: config.json and tokenizer.json of the test
//                             folder at the shipped sizes, model.safetensors (heads and both towers,
//                             bfloat16, streamed to disk a tensor at a time: about 13 GB never held in
//                             memory) and vae.safetensors at the shipped widths
//   lance_edit run FOLDER SIDE STEPS resident|oneHalfAtATime
//                             one edit of a SIDE² picture, int8 towers; prints the pipeline's own split
//                             (load, prompt prefill, steps, decode seconds), the seconds of each step
//                             from its progress reports, mlx's peak bytes and the prompt tokens.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "lance/lance_pipeline.h"
#include "lance_test_folder.h"

namespace mx = mlx::core;
using namespace moravel::lance;

namespace {

// The shipped model's sizes; the token table has the tokenizer's full vocabulary.
testing::TinyLanceOptions shippedOptions() {
    // One set of options serves both config.json and the tensor shapes in write mode, so a size
    // changed here reaches both.
    testing::TinyLanceOptions o;
    o.hiddenSize = 2048;
    o.layerCount = 36;
    o.headCount = 16;
    o.kvHeadCount = 2;
    o.intermediateSize = 11008;
    // The sections add up to 64, half of the 128 values that 2048 / 16 gives each head.
    o.mropeSection = {16, 24, 24};
    // Off, since write mode makes the weights itself with writeModel and writeVAE.
    o.writeModel = o.writeVAE = o.writeVision = false;
    return o;
}
constexpr int kVocabulary = 151'936;

// The state is advanced in place and wraps modulo 2^64, so the same starting state gives the same
// sequence in each run.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Rounds to nearest, ties to even, by adding just under half a unit plus the lowest kept bit
// before dropping 16 bits. The tie 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up to 0x3F82.
std::uint16_t bfloat16Bits(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// model.safetensors written one tensor at a time: uniform values with the spread the test folder
// gives (norm weights around 1, others about 1 / sqrt(input width)).
void writeModel(const std::filesystem::path& file, const LanceConfig& config) {
    // The order of this list fixes the file layout: the header loop and the data loop both walk
    // it, and must keep doing so for the offsets to match the values.
    std::vector<std::pair<std::string, std::vector<int>>> tensors =
        testing::tinyLanceHeadShapes(config, kVocabulary, 64 * 64);
    for (LanceExpert expert : allLanceExperts())
        for (const auto& [key, shape] : testing::tinyLanceTowerShapes(config))
            tensors.emplace_back(testing::tinyLanceFileKey(key, expert), shape);

    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    // Offsets count from the first byte after the header, at two bytes a value. They come from the
    // shapes alone, so the header can be written before any value exists: a first tensor of 10 × 6
    // takes bytes 0 to 120, and the next starts at 120.
    std::uint64_t offset = 0;
    for (const auto& [key, shape] : tensors) {
        std::uint64_t count = 1;
        for (int s : shape) count *= static_cast<std::uint64_t>(s);
        header[key] = {{"dtype", "BF16"}, {"shape", shape}, {"data_offsets", {offset, offset + 2 * count}}};
        offset += 2 * count;
    }
    std::string text = header.dump();
    // Trailing spaces are valid JSON and bring the data to a multiple of 8 bytes. A 13-byte header
    // gets 3 spaces; the outer % 8 keeps one of 16 bytes from getting 8.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Taken after the padding, because readers find the data at 8 + length. The raw bytes match
    // the format's little-endian order on a little-endian host.
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));

    // This 32 MiB buffer, reused for every tensor, bounds the memory. A tensor of 40,000,000
    // values goes out in rounds of 16,777,216, 16,777,216 and 6,445,568.
    std::vector<std::uint16_t> chunk(std::size_t{1} << 24);
    std::uint64_t state = 1;
    for (const auto& [key, shape] : tensors) {
        std::uint64_t count = 1;
        for (int s : shape) count *= static_cast<std::uint64_t>(s);
        const bool norm = key.find("norm") != std::string::npos;
        // A uniform value in ±s has a standard deviation of s / √3, so the 3 cancels that: a last
        // dimension of 2048 gives a spread of 0.038 and a deviation of 0.022, which is 1 / √2048.
        const float spread = shape.size() >= 2 ? std::sqrt(3.0f / static_cast<float>(shape.back())) : 0.05f;
        const float centre = norm ? 1.0f : 0.0f;
        for (std::uint64_t done = 0; done < count;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - done));
            for (std::size_t i = 0; i < n; ++i) {
                // The shift leaves 24 bits, which a float holds exactly; scaling maps 0 to -1 and
                // 2^24 - 1 to just under 1.
                const float u = static_cast<float>(splitmix(state) >> 40) * (2.0f / 16777216.0f) - 1.0f;
                chunk[i] = bfloat16Bits(centre + spread * u);
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(2 * n));
            done += n;
        }
    }
    // Closing flushes the last buffered bytes, so the check after it also catches a disk that
    // filled up late. Earlier failed writes leave the stream in a failed state, so one check
    // covers them all.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Unlike writeModel, this gathers the whole table before one save; encoder and decoder share it,
// so their keys must differ or the decoder's value replaces the encoder's.
void writeVAE(const std::filesystem::path& file) {
    std::unordered_map<std::string, mx::array> weights;
    std::uint64_t seed = 1;
    const auto add = [&](const moravel::nn::Module& module) {
        for (const auto& [key, value] : module.parameters()) {
            const bool gain = key.ends_with("gamma");
            // The width is the number of values per entry of the first dimension: a {4, 3, 3, 16}
            // kernel has 576 / 4 = 144, which gives a scale of 1/12.
            const float scale =
                value.ndim() > 1 ? 1.0f / std::sqrt(static_cast<float>(value.size() / value.shape(0))) : 0.02f;
            // The seed moves on for each random tensor, as one key would give tensors of equal
            // shape and scale equal values.
            weights.insert_or_assign(key, gain ? mx::ones(value.shape())
                                               : mx::random::normal(value.shape(), mx::float32, 0.0f, scale,
                                                                    mx::random::key(seed++)));
        }
    };
    add(WanVAEEncoder(WanVAEWidths{}));
    add(WanVAEDecoder(WanVAEWidths{}));
    mx::save_safetensors(file.string(), weights);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "write" && argc == 3) {
        const std::filesystem::path folder = argv[2];
        testing::writeTinyLanceFolder(folder, shippedOptions());
        writeModel(folder / "model.safetensors", testing::tinyLanceConfig(shippedOptions()));
        writeVAE(folder / "vae.safetensors");
        return 0;
    }
    if (mode != "run" || argc != 6) {
        std::fprintf(stderr, "usage: lance_edit write FOLDER | lance_edit run FOLDER SIDE STEPS RESIDENCY\n");
        return 2;
    }
    const int side = std::atoi(argv[3]), steps = std::atoi(argv[4]);
    const auto residency = lanceResidency(argv[5]);
    // An unknown residency name ends the run before a pipeline is built.
    if (!residency) return 2;
    LancePipeline pipeline(argv[2], LanceQuantization::int8, *residency);

    LancePipeline::EditRequest request;
    request.instruction = "make the cat blue and the dog red, it is a picture of a cat and a dog";
    request.sourceWidth = request.sourceHeight = request.width = request.height = side;
    // The cast comes first so that the product is computed in std::size_t, not int. A side of 512
    // needs 786,432 bytes, three per pixel.
    request.source.resize(static_cast<std::size_t>(side) * side * 3);
    // A fixed pattern that wraps at 256: 0, 2, 4, 7, and back to 0 at i = 110, where 770 / 3 is
    // 256.
    for (std::size_t i = 0; i < request.source.size(); ++i) request.source[i] = static_cast<std::uint8_t>(i * 7 / 3);
    request.seed = 42;
    request.steps = steps;
    request.guidanceScale = 4.0f;
    request.timestepShift = 3.5f;

    // Stays 0 unless the residency is resident, and the output then shows preload 0.00.
    double loaded = 0;
    if (*residency == LancePipeline::Residency::resident) {  // loading timed apart
        const auto start = std::chrono::steady_clock::now();
        pipeline.preload(true);
        loaded = secondsSince(start);
    }
    std::vector<std::chrono::steady_clock::time_point> marks;  // each step's start, then decoding's
    const auto result = pipeline.edit(
        request, nullptr,
        [&](const LancePipeline::Stage& stage) {
            // Decoding's mark closes the last step: four drawing reports and one decoding report
            // make five marks and four step times.
            if (stage.kind == LancePipeline::Stage::Kind::drawing ||
                stage.kind == LancePipeline::Stage::Kind::decoding)
                marks.push_back(std::chrono::steady_clock::now());
        },
        [] { return false; });
    std::printf("preload %.2f load %.2f prefill %.2f steps %.2f decode %.2f total %.2f peak %lld tokens %d\n", loaded,
                result.loadSeconds, result.promptSeconds, result.stepSeconds, result.decodeSeconds,
                result.totalSeconds, static_cast<long long>(result.peakMLXBytes), result.promptTokens);
    std::printf("step");
    // Starts at 1 because each time is the gap to the mark before; with fewer than two marks the
    // line holds only the word step.
    for (std::size_t i = 1; i < marks.size(); ++i)
        std::printf(" %.2f", std::chrono::duration<double>(marks[i] - marks[i - 1]).count());
    std::printf("\n");
    return 0;
}
