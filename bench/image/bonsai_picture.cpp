// Times one whole Bonsai picture (512 × 512, 4 steps, float16, bucketed prompt) on a generated
// model folder with random weights, for bench/image/bonsai.sh, which times the PyTorch modules
// of the same shapes beside it. The text encoder is a Qwen3 of TEXT_WIDTH (Qwen3-4B: 2560, with
// its proportions: 3.8 × as wide a feed-forward, a head of 128 per 80, a key-value head per
// four); the transformer has HEADS heads of 128 and the given block counts; the autoencoder is
// the default Flux2 one.
//   image_bonsai_picture HEADS DOUBLE SINGLE TEXT_LAYERS TEXT_WIDTH
// Prints: total seconds, text-encoder, denoise and decode seconds, mlx peak bytes, prompt length.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bonsai_test_folder.h"
#include "image/bonsai_image_pipeline.h"

using namespace moravel::image;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: image_bonsai_picture HEADS DOUBLE SINGLE TEXT_LAYERS TEXT_WIDTH\n");
        return 2;
    }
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
        const auto result = BonsaiImagePipeline(root).generate(request, {}, {});
        int bucket = 32;
        while (bucket < result.promptTokens) bucket *= 2;
        std::printf("%.4f %.4f %.4f %.4f %lld %d\n", result.totalSeconds, result.textEncoderSeconds,
                    result.denoiseSeconds, result.decodeSeconds, static_cast<long long>(result.peakMLXBytes),
                    bucket);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "image_bonsai_picture: %s\n", error.what());
        rc = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return rc;
}
