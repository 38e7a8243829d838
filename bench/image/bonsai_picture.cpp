// Times one whole Bonsai picture (512 × 512, 4 steps, float16, bucketed prompt) on a generated
// model folder with random weights, for bench/image/bonsai.sh, which times the PyTorch modules
// of the same shapes beside it. The text encoder is a Qwen3 of TEXT_WIDTH (Qwen3-4B: 2560, with
// its proportions: 3.8 × as wide a feed-forward, a head of 128 per 80, a key-value head per
// four) and 4-bit packed weights; the transformer has HEADS heads of 128 and the given block
// counts; the autoencoder is the default Flux2 one.
//   image_bonsai_picture HEADS DOUBLE SINGLE TEXT_LAYERS TEXT_WIDTH ITERATIONS
// One warm-up picture, then ITERATIONS timed ones. The pipeline reads each model from disk as it
// goes; those loads are timed apart (the text encoder's and the transformer's as the pipeline
// reports them, the autoencoder's by loading it alone after each picture) and left out.
// Prints the medians of: compute seconds, text encoding, denoising, decoding; then the median
// load seconds, the mlx peak bytes, the prompt length and the threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bonsai_test_folder.h"
#include "image/bonsai_image_pipeline.h"
#include "nn/row_threads.h"

using namespace moravel::image;
namespace mx = mlx::core;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: image_bonsai_picture HEADS DOUBLE SINGLE TEXT_LAYERS TEXT_WIDTH ITERATIONS\n");
        return 2;
    }
    if (const char* threads = std::getenv("MORAVEL_BENCH_THREADS")) moravel::nn::setThreadBudget(std::atoi(threads));
    const int iterations = std::max(std::atoi(argv[6]), 1);
    const int heads = std::atoi(argv[1]), doubles = std::atoi(argv[2]), singles = std::atoi(argv[3]);
    const int textLayers = std::atoi(argv[4]), textWidth = std::atoi(argv[5]);
    const int textHeads = textWidth / 80;

    testing::BonsaiFolderShapes shapes;
    shapes.textEncoder = {{"hidden_size", textWidth},
                          {"num_hidden_layers", textLayers},
                          {"intermediate_size", textWidth * 38 / 10},
                          {"num_attention_heads", textHeads},
                          {"num_key_value_heads", textHeads / 4},
                          {"head_dim", 128},
                          {"rms_norm_eps", 1e-6},
                          {"vocab_size", 264},
                          {"rope_theta", 1000000.0},
                          {"quantization", {{"group_size", 32}, {"bits", 4}}}};
    shapes.transformer = {{"patch_size", 1},
                          {"in_channels", 128},
                          {"num_layers", doubles},
                          {"num_single_layers", singles},
                          {"attention_head_dim", 128},
                          {"num_attention_heads", heads},
                          {"joint_attention_dim", 3 * textWidth},
                          {"timestep_guidance_channels", 256},
                          {"mlp_ratio", 3.0},
                          {"axes_dims_rope", {32, 32, 32, 32}},
                          {"rope_theta", 2000},
                          {"guidance_embeds", false}};
    shapes.autoencoder = nlohmann::json::object();

    std::string templ = (std::filesystem::temp_directory_path() / "bonsai-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    const std::filesystem::path root = templ;
    int rc = 0;
    try {
        testing::writeBonsaiFolder(root, shapes);
        BonsaiImagePipeline::Request request;
        request.prompt = "a red boat on a lake";
        request.seed = 7;
        const BonsaiImagePipeline pipeline(root);
        using Clock = std::chrono::steady_clock;
        const auto since = [](Clock::time_point start) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        std::vector<double> compute, text, denoise, decode, load;
        std::int64_t peak = 0, promptTokens = 0;
        for (int i = 0; i <= iterations; ++i) {
            Clock::time_point loadStart{};
            double textLoad = 0;
            const auto progress = [&](const BonsaiImagePipeline::Stage& stage) {
                using Kind = BonsaiImagePipeline::Stage::Kind;
                if (stage.kind == Kind::loadingTextEncoder) loadStart = Clock::now();
                if (stage.kind == Kind::encodingPrompt) textLoad = since(loadStart);
            };
            const auto result = pipeline.generate(request, progress, {});
            const auto vaeStart = Clock::now();
            pipeline.loadVAE(mx::float16);
            const double vaeLoad = since(vaeStart);
            if (i == 0) continue;  // warm-up
            const double loads = textLoad + result.transformerLoadSeconds + vaeLoad;
            double steps = 0;
            for (const double s : result.stepSeconds) steps += s;
            compute.push_back(result.totalSeconds - loads);
            text.push_back(result.textEncoderSeconds - textLoad);
            denoise.push_back(steps);
            decode.push_back(std::max(result.decodeSeconds - vaeLoad, 0.0));
            load.push_back(loads);
            peak = std::max(peak, result.peakMLXBytes);
            promptTokens = result.promptTokens;
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        int bucket = 32;
        while (bucket < promptTokens) bucket *= 2;
        std::printf("%.4f %.4f %.4f %.4f %.4f %lld %d %d\n", median(compute), median(text), median(denoise),
                    median(decode), median(load), static_cast<long long>(peak), bucket, moravel::nn::threadBudget());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "image_bonsai_picture: %s\n", error.what());
        rc = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return rc;
}
