// Reading the Bonsai model folder: configurations, packed weights and the modules they fill.
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "image/bonsai_image_pipeline.h"
#include "image/bonsai_quantized_layers.h"
#include "image/flux2_style_adapter.h"

namespace moravel::image {
namespace {

constexpr std::string_view kTextEncoderFolder = "text_encoder-mlx-4bit";
constexpr std::string_view kTransformerFolder = "transformer-packed-mflux";
constexpr std::string_view kVAEFolder = "vae";
constexpr std::string_view kWeightsFile = "diffusion_pytorch_model.safetensors";

nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Streams need not set errno, so EIO stands in for 0 and the error never carries a success
    // code. An empty file passes this check and fails in the parser instead.
    if (!in || in.bad())
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + path.string());
    return nlohmann::json::parse(text.str());
}

// An integer member; a missing key or another JSON type is a decoding error, not a conversion.
int requiredInteger(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    if (!value.is_number_integer())
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be an integer",
                                                 &value);
    return value.get<int>();
}

nn::WeightMap loadWeights(const std::filesystem::path& path) {
    // Keeps the arrays and drops the file's metadata. mlx loads lazily: the tensor data is read
    // when an array is evaluated, so entries discarded before that cost no tensor memory.
    return mx::load_safetensors(path.string(), mx::Device::cpu).first;
}

}  // namespace

Quantization Quantization::decode(const nlohmann::json& json) {
    const nlohmann::json& settings = json.at("quantization");
    if (!settings.is_object())
        throw nlohmann::json::type_error::create(302, "\"quantization\" must be an object", &settings);
    return {{requiredInteger(settings, "group_size"), requiredInteger(settings, "bits")}};
}

PackedConfig PackedConfig::decode(const nlohmann::json& json) {
    return {json.at("format").get<std::string>(), requiredInteger(json, "bits"),
            requiredInteger(json, "group_size")};
}

std::filesystem::path BonsaiImagePipeline::componentFile(std::string_view folder, std::string_view file) const {
    std::filesystem::path path = root_ / folder / file;
    // With an error code a path that cannot be examined counts as missing instead of throwing a
    // filesystem error. A directory of that name is refused too.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw PipelineError::missingFile(std::string(folder) + "/" + std::string(file));
    return path;
}

BonsaiImagePipeline::TextEncoder BonsaiImagePipeline::loadTextEncoder() const {
    const nlohmann::json json = readJson(componentFile(kTextEncoderFolder, "config.json"));
    const auto configuration = Flux2Qwen3Configuration::decode(json);
    const auto quantization = Quantization::decode(json);
    Flux2Qwen3TextEncoder encoder{configuration, {9, 18, 27}, quantization.quantization.groupSize,
                                  quantization.quantization.bits};
    // The encoder has to exist before the weights are filtered, since it knows how many layers it
    // runs. Weights of later layers are dropped while still unread.
    const int layerCount = encoder.layersToRun();
    nn::WeightMap weights =
        filterTextEncoderWeights(loadWeights(componentFile(kTextEncoderFolder, "model.safetensors")), layerCount);
    return {std::move(encoder), std::move(weights)};
}

QwenPromptTokenizer BonsaiImagePipeline::loadTokenizer() const {
    QwenPromptTokenizer tokenizer(root_ / "tokenizer");
    // The encoder holds the table to exactly this many rows.
    tokenizer.checkIdsWithin(
        Flux2Qwen3Configuration::decode(readJson(componentFile(kTextEncoderFolder, "config.json"))).vocabularySize);
    return tokenizer;
}

std::unique_ptr<Flux2Transformer2DModel> BonsaiImagePipeline::loadTransformer(
    mx::Dtype dtype, const std::optional<Request::Style>& style) const {
    const auto configuration =
        Flux2TransformerConfiguration::decode(readJson(componentFile(kTransformerFolder, "config.json")));
    const auto packing =
        PackedConfig::decode(readJson(componentFile(kTransformerFolder, "quantization_config.json")));
    // Refuses a foreign packing before the weights file is opened, as the group size and bits
    // would mean nothing for it.
    if (packing.format != PackedConfig::kFormat) throw PipelineError::unexpectedQuantization(packing.format);

    auto model = std::make_unique<Flux2Transformer2DModel>(configuration);
    {
        // The table lives only in this block, so its references to the base weights are gone
        // before a style is applied and the parameters are evaluated.
        const nn::WeightMap table = castWeights(loadWeights(componentFile(kTransformerFolder, kWeightsFile)), dtype);
        // Comes before update because the fill is strict: the model has to be prepared for packed
        // entries by the time they arrive.
        quantizedLayer(*model, table, packing.groupSize, packing.bits);
        model->update(table);
    }
    // The adapter works on the filled model, and before evalParameters, so that the evaluation
    // below covers its changes as well.
    if (style) {
        const auto path = resolveStyleAdapter(styleAdaptersDirectory(), style->adapter);
        Flux2StyleAdapter::apply(loadWeights(path), *model, dtype, style->strength);
    }
    // Forces the lazy reads now; otherwise the first denoising step would pay for them and the
    // measured load time would be too short.
    model->evalParameters();
    return model;
}

BonsaiImagePipeline::ImageEncoder BonsaiImagePipeline::loadImageEncoder(mx::Dtype dtype) const {
    const auto configuration =
        Flux2AutoencoderKLConfiguration::decode(readJson(componentFile(kVAEFolder, "config.json")));
    const nn::WeightMap table = loadWeights(componentFile(kVAEFolder, kWeightsFile));
    // These iterators are used again in the return statement, so the table must stay unmoved and
    // unchanged until then.
    const auto mean = table.find("bn.running_mean");
    const auto var = table.find("bn.running_var");
    if (mean == table.end() || var == table.end())
        throw PipelineError::missingFile("vae batch-norm statistics");

    auto encoder = std::make_unique<Flux2VAEImageEncoder>(configuration);
    encoder->update(castWeights(Flux2VAEImageEncoder::sanitize(table), dtype));
    encoder->eval();
    // The statistics come straight from the file without castWeights; encodeReference converts
    // them to float32 itself.
    return {std::move(encoder), mean->second, var->second, configuration.batchNormEps};
}

std::unique_ptr<Flux2AutoencoderKL> BonsaiImagePipeline::loadVAE(mx::Dtype dtype) const {
    auto vae = std::make_unique<Flux2AutoencoderKL>(
        Flux2AutoencoderKLConfiguration::decode(readJson(componentFile(kVAEFolder, "config.json"))));
    vae->update(castWeights(Flux2AutoencoderKL::sanitize(loadWeights(componentFile(kVAEFolder, kWeightsFile))),
                            dtype));
    vae->eval();
    // Reads the weights before the decoder is handed out, not in the middle of the first decode.
    vae->evalParameters();
    return vae;
}

nn::WeightMap BonsaiImagePipeline::castWeights(nn::WeightMap table, mx::Dtype dtype) {
    if (dtype != mx::float16) return table;
    // Only values are replaced, so iterating stays valid. Integer and float32 arrays keep their
    // type.
    for (auto& [key, value] : table)
        if (value.dtype() == mx::bfloat16) value = mx::astype(value, mx::float16);
    return table;
}

// For a layerCount of 27, "model.layers.26." keys stay and "model.layers.27." keys go. Outside the
// layers only the token embedding is kept, so "model.norm.weight" is dropped. The index is
// compared as a number because as text "9" would sort after "27".
bool BonsaiImagePipeline::keepsTextEncoderWeight(std::string_view key, int layerCount) {
    constexpr std::string_view layers = "model.layers.";
    if (!key.starts_with("model.")) return false;
    if (!key.starts_with(layers)) return key.starts_with("model.embed_tokens.");
    const std::string_view rest = key.substr(layers.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A key with no digits after the prefix names no layer and is dropped.
    if (digits == 0) return false;
    long long n = 0;
    // A run too long for the integer is past any layer count.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, n);
    // On overflow from_chars leaves n at 0, which would pass as layer 0, so the error has to be
    // tested as well.
    return error == std::errc() && n < layerCount;
}

nn::WeightMap BonsaiImagePipeline::filterTextEncoderWeights(nn::WeightMap table, int layerCount) {
    // The table was taken by value, so erasing here leaves a caller's copy intact, and a caller
    // that passes a temporary pays for no copy.
    std::erase_if(table, [&](const auto& entry) { return !keepsTextEncoderWeight(entry.first, layerCount); });
    return table;
}

}  // namespace moravel::image
