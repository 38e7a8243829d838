/*
 * Turns a downloaded model folder into a pack: configs and tokenizer copied, weights renamed,
 * rearranged and quantized, and a pack.json describing the result. build checks the options, has
 * writeAll fill a temporary folder beside the target, and swaps that folder in by renaming.
 * writeAll handles text encoder, transformer and decoder in turn; the first two go through
 * quantizeSelected, the decoder is only converted to the storage type. An existing pack stays in
 * place until its replacement has been written in full.
 */
#include "sana/sana_pack_converter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <vector>

#include "sana/sana_pack_error.h"
#include "sana/sana_pack_settings.h"

namespace moravel::sana::SanaPack {
namespace {

namespace fs = std::filesystem;

// Keys in ascending text order.
std::vector<std::string> sortedKeys(const nn::WeightMap& tensors) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : tensors) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Casts floating-point tensors to the storage type and quantizes the selected weights among them.
// Zero bits turns quantization off; integer tensors keep their type.
nn::WeightMap quantizeSelected(const nn::WeightMap& tensors, mx::Dtype storage, int bits, int groupSize,
                               const std::function<bool(const std::string&, const mx::array&)>& selected) {
    nn::WeightMap out;
    for (const auto& key : sortedKeys(tensors)) {
        const mx::array& value = tensors.at(key);
        mx::array converted = mx::issubdtype(value.dtype(), mx::floating) ? mx::astype(value, storage) : value;
        // The order of the tests matters: selected runs only for two-dimensional weights, so it
        // may read shape(1).
        if (bits > 0 && key.ends_with(".weight") && value.ndim() == 2 && selected(key, value)) {
            // Quantizing the converted tensor gives scales and offsets in the storage type. A
            // [128, 256] weight at 4 bits in groups of 64 becomes packed words [128, 32] and
            // scales [128, 4].
            auto parts = mx::quantize(converted, groupSize, bits, "affine");
            // Evaluated one tensor at a time, so that pending work does not pile up over the whole
            // model.
            mx::eval(parts);
            // 7 is the length of ".weight": "layers.0.fc.weight" gives the stem "layers.0.fc",
            // which the three parts share.
            const std::string stem = key.substr(0, key.size() - 7);
            out.insert_or_assign(stem + ".weight", parts.at(0));
            out.insert_or_assign(stem + ".scales", parts.at(1));
            if (parts.size() > 2) out.insert_or_assign(stem + ".biases", parts.at(2));
        } else {
            mx::eval(converted);
            out.insert_or_assign(key, converted);
        }
    }
    return out;
}

// Moves kernels from [outputs, inputs, rows, columns] to mlx's channels-last order: [64, 1, 3, 3]
// becomes [64, 3, 3, 1]. Tensors without four dimensions pass through.
mx::array convertConvolution(const std::string& key, const mx::array& tensor) {
    if (tensor.ndim() != 4) return tensor;
    // These kernels are 1 × 1 and feed Linear layers, so [O, I, 1, 1] becomes [O, I]. A larger
    // kernel under one of these names makes the reshape throw, as the element counts differ.
    if (key.ends_with("conv_inverted.weight") || key.ends_with("conv_point.weight") ||
        key.ends_with("patch_embed.proj.weight"))
        return mx::reshape(tensor, {tensor.shape(0), tensor.shape(1)});
    return mx::transpose(tensor, {0, 2, 3, 1});
}

nn::WeightMap load(const fs::path& path) {
    // mlx reads the file itself; a missing one is named here.
    if (!fs::exists(path)) throw SanaPackError::missingFile(path.string());
    // canonical follows symbolic links, so mlx opens the real file.
    return mx::load_safetensors(fs::canonical(path).string()).first;
}

void copyResolved(const fs::path& from, const fs::path& to) {
    if (!fs::exists(from)) throw SanaPackError::missingFile(from.string());
    // Copies the content behind a link, so the pack does not depend on the source folder
    // afterwards.
    fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
}

void save(const fs::path& path, const nn::WeightMap& tensors) {
    // Only array handles are copied into the map type that mlx takes; the data is shared.
    mx::save_safetensors(path.string(), std::unordered_map<std::string, mx::array>(tensors.begin(), tensors.end()));
}

// Stored word for word and in this order in pack.json, so an edit affects only packs built
// afterwards.
std::vector<std::string> instruction() {
    return {
        "Given a user prompt, generate an 'Enhanced prompt' that provides detailed visual descriptions suitable "
        "for image generation. Evaluate the level of detail in the user prompt:",
        "- If the prompt is simple, focus on adding specifics about colors, shapes, sizes, textures, and spatial "
        "relationships to create vivid and concrete scenes.",
        "- If the prompt is already detailed, refine and enhance the existing details slightly without "
        "overcomplicating.",
        "Here are examples of how to transform or refine prompts:",
        "- User Prompt: A cat sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping "
        "peacefully on a warm sunny windowsill, surrounded by pots of blooming red flowers.",
        "- User Prompt: A busy city street -> Enhanced: A bustling city street scene at dusk, featuring glowing "
        "street lamps, a diverse crowd of people in colorful clothing, and a double-decker bus passing by towering "
        "glass skyscrapers.",
        "Please generate only the enhanced description for the prompt below and avoid including any additional "
        "commentary or evaluations:",
        "User Prompt: ",
    };
}

// Expects a folder of its own and leaves it half filled when something throws; build removes it.
// The small files are copied first, so a missing one is noticed before the long conversions.
void writeAll(const fs::path& source, const fs::path& out, const BuildOptions& options, mx::Dtype storage,
              const std::function<void(const std::string&)>& log) {
    fs::create_directories(out / "text_encoder");
    fs::create_directories(out / "transformer");
    fs::create_directories(out / "vae");
    copyResolved(source / "tokenizer" / "tokenizer.json", out / "tokenizer.json");
    for (const char* component : {"text_encoder", "transformer", "vae"})
        copyResolved(source / component / "config.json", out / component / "config.json");

    std::vector<fs::path> shards;
    // Checked first because directory_iterator would throw its own filesystem error for a missing
    // folder.
    if (!fs::is_directory(source / "text_encoder")) throw SanaPackError::missingFile((source / "text_encoder").string());
    for (const auto& entry : fs::directory_iterator(source / "text_encoder"))
        if (entry.path().filename().string().ends_with(".safetensors")) shards.push_back(entry.path());
    // Directory order is unspecified. Sorting by file name makes the merge below repeatable: if
    // two shards hold the same key, the one from the later name wins.
    std::sort(shards.begin(), shards.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    if (shards.empty()) throw SanaPackError::missingFile((source / "text_encoder" / "*.safetensors").string());
    nn::WeightMap encoder;
    for (const auto& shard : shards)
        for (auto& [key, value] : load(shard)) encoder.insert_or_assign(key, value);
    const auto encoderOut = quantizeTextEncoder(encoder, storage, options.textEncoderBits, options.groupSize);
    save(out / "text_encoder" / "model.safetensors", encoderOut);
    if (log)
        log("text encoder: " + std::to_string(encoder.size()) + " tensors -> " + std::to_string(encoderOut.size()));

    nn::WeightMap transformer;
    for (auto& [key, value] : load(source / "transformer" / "diffusion_pytorch_model.safetensors")) {
        // Must come before quantizeTransformer, which considers only two-dimensional weights: the
        // pointwise kernels become eligible through this reshape.
        mx::array converted = convertConvolution(key, value);
        mx::eval(converted);
        transformer.insert_or_assign(key, converted);
    }
    const auto transformerOut =
        quantizeTransformer(transformer, storage, options.transformerBits, options.groupSize);
    save(out / "transformer" / "model.safetensors", transformerOut);
    if (log)
        log("transformer: " + std::to_string(transformer.size()) + " tensors -> " +
            std::to_string(transformerOut.size()));

    nn::WeightMap decoder;
    for (auto& [key, value] : load(source / "vae" / "diffusion_pytorch_model.safetensors")) {
        // The encoder half of the autoencoder is left out of the pack.
        if (!key.starts_with("decoder.")) continue;
        std::string name = key.substr(8);
        if (name.starts_with("up_blocks.")) {
            // 10 is the length of "up_blocks.", so the search finds the dot after the block
            // number: "up_blocks.3.0.conv.weight" becomes "up_blocks.3.layers.0.conv.weight".
            const auto dot = name.find('.', 10);
            name = dot == std::string::npos ? name + ".layers" : name.substr(0, dot) + ".layers" + name.substr(dot);
        }
        mx::array converted = convertDecoderTensor(name, value);
        if (mx::issubdtype(converted.dtype(), mx::floating)) converted = mx::astype(converted, storage);
        decoder.insert_or_assign(name, converted);
    }
    std::vector<mx::array> all;
    for (const auto& [key, value] : decoder) all.push_back(value);
    // One evaluation for all tensors, before they are saved.
    mx::eval(all);
    save(out / "vae" / "decoder.safetensors", decoder);
    if (log) log("decoder: " + std::to_string(decoder.size()) + " tensors");

    // Written last, from the same options that the tensors above were made with, so the recorded
    // bits and group size match the files.
    SanaPackSettings settings;
    settings.format = 1;
    settings.storageDType = options.storageType;
    settings.textEncoderBits = options.textEncoderBits;
    settings.transformerBits = options.transformerBits;
    settings.groupSize = options.groupSize;
    settings.complexHumanInstruction = instruction();
    settings.maxSequenceLength = 300;
    settings.source = options.sourceId;
    std::ofstream file(out / "pack.json", std::ios::binary | std::ios::trunc);
    // nlohmann's objects keep their keys sorted.
    file << settings.encode().dump(2) << '\n';
    // Closing flushes the buffer, so a full disk shows up in the check below.
    file.close();
    if (!file) throw std::runtime_error("could not write " + (out / "pack.json").string());
}

}  // namespace

// The match is exact, so "Float16" or "fp16" is refused.
mx::Dtype storageType(const std::string& text) {
    if (text == "float16") return mx::float16;
    if (text == "bfloat16") return mx::bfloat16;
    if (text == "float32") return mx::float32;
    throw SanaPackError::unexpected("unknown dtype " + text);
}

// The embedding table is quantized along with the layers. Divisibility by the group size is not
// tested here, so mx::quantize throws for a width that does not fit.
nn::WeightMap quantizeTextEncoder(const nn::WeightMap& tensors, mx::Dtype storage, int bits, int groupSize) {
    return quantizeSelected(tensors, storage, bits, groupSize, [](const std::string& key, const mx::array&) {
        return key.starts_with("layers.") || key == "embed_tokens.weight";
    });
}

nn::WeightMap quantizeTransformer(const nn::WeightMap& tensors, mx::Dtype storage, int bits, int groupSize) {
    return quantizeSelected(tensors, storage, bits, groupSize, [&](const std::string& key, const mx::array& value) {
        // A width that does not fit stays unquantized: with groups of 64, 2240 columns qualify and
        // 100 do not. The groupSize > 0 test comes first to avoid a remainder by zero.
        return key.starts_with("transformer_blocks.") && groupSize > 0 && value.shape(1) % groupSize == 0;
    });
}

mx::array convertDecoderTensor(const std::string& key, const mx::array& tensor) {
    return convertConvolution(key, tensor);
}

// Either the finished pack ends up at destination or an exception leaves. When writing fails, the
// old pack has not been touched.
void build(const fs::path& source, const fs::path& destination, const BuildOptions& options,
           const std::function<void(const std::string&)>& log) {
    // Type and source id are checked before any folder is created.
    const mx::Dtype storage = storageType(options.storageType);
    const std::string& id = options.sourceId;
    // The id is recorded in pack.json, so forms that look like local paths are refused:
    // "owner/name@main" passes, "/models/name@main" and "../name@main" do not.
    if (id.empty() || id.front() == '/' || id.front() == '.' || id.find('\\') != std::string::npos ||
        id.find("..") != std::string::npos || id.find('@') == std::string::npos)
        throw SanaPackError::unexpected("the source must be a repository id and revision (owner/name@revision)");

    // Made absolute so that a bare name such as "pack" also has a parent folder to create and to
    // build in.
    const fs::path target = fs::absolute(destination).lexically_normal();
    fs::create_directories(target.parent_path());
    static std::atomic<unsigned> counter{0};
    const std::string suffix = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                               std::to_string(counter++);
    // Siblings of the target, so the renames stay within one folder and move no data: "packs/sana"
    // is built in "packs/.sana.building-" plus the suffix. Time and counter together keep the
    // names of concurrent builds in this process apart.
    const fs::path building = target.parent_path() / ("." + target.filename().string() + ".building-" + suffix);
    const fs::path previous = target.parent_path() / ("." + target.filename().string() + ".previous-" + suffix);
    try {
        writeAll(source, building, options, storage, log);
        // The old pack steps aside only once the new one is complete.
        const bool replacing = fs::exists(target);
        if (replacing) fs::rename(target, previous);
        try {
            fs::rename(building, target);
        } catch (...) {
            // The new pack could not take the name, so the old one gets it back before the error
            // goes on.
            if (replacing) fs::rename(previous, target);
            throw;
        }
        // The new pack already has its name here; an error while deleting the old one still
        // reaches the caller but does not undo the swap.
        if (replacing) fs::remove_all(previous);
    } catch (...) {
        // The error code keeps a failed clean-up from replacing the exception being passed on.
        std::error_code ignored;
        fs::remove_all(building, ignored);
        throw;
    }
}

}  // namespace moravel::sana::SanaPack
