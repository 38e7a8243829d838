/*
 * Adds low-rank style weights to the linear layers of a loaded model and finds the file that holds
 * them. Flux2StyleAdapter::apply pairs the adapter's tensors by module path, checks each pair
 * against the layer it names and builds a wrapper that adds a branch to that layer's output. The
 * model is changed in one call at the end, so a mismatch found earlier leaves it untouched.
 * resolveStyleAdapter is separate from this and turns a style id into a checked file path.
 */
#include "image/flux2_style_adapter.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "image/bonsai_pipeline_error.h"
#include "nn/float32_product.h"
#include "platform/paths.h"

namespace moravel::image {
namespace {

const std::string kDownSuffix = ".lora_A.weight";
const std::string kUpSuffix = ".lora_B.weight";

// The size test comes first because text.size() - suffix.size() would wrap around for a shorter
// text.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Neither slash nor backslash passes, so the id stays a single path component. With the length
// limit the longest file name is 200 + 12 = 212 characters.
bool validStyleId(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 200) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Multiplying by down first keeps the intermediate at the rank's width. For a 4096 × 4096 layer
// with rank 16 the factors hold 131072 values, where the merged matrix would hold 16777216.
mx::array branch(const mx::array& x, const mx::array& down, const mx::array& up) {
    const mx::Dtype type = mx::promote_types(mx::promote_types(x.dtype(), down.dtype()), up.dtype());
    return nn::productInFloat32(type, {x, down, up}, [](const std::vector<mx::array>& a) {
        return mx::matmul(mx::matmul(a[0], a[1]), a[2]);
    });
}

}  // namespace

// The base constructor only sets up the sizes and whether there is a bias; update then puts the
// replaced layer's own arrays in. The bias flag has to agree with the base so that the name "bias"
// exists exactly when it is filled.
AdaptedLinear::AdaptedLinear(const nn::Linear& base, mx::array down, mx::array up)
    : nn::Linear(base.inputDims(), base.outputDims(), base.bias().has_value()),
      down_(std::move(down)),
      up_(std::move(up)) {
    nn::WeightMap same{{"weight", base.weight()}};
    if (auto bias = base.bias()) same.emplace("bias", *bias);
    update(same);
}

mx::array AdaptedLinear::operator()(const mx::array& x) const {
    return mx::add(nn::Linear::operator()(x), branch(x, down_, up_));
}

AdaptedQuantizedLinear::AdaptedQuantizedLinear(const nn::QuantizedLinear& quantized, mx::array down,
                                               mx::array up)
    : nn::QuantizedLinear(
          quantized.packed(),
          quantized.parameter("bias") ? std::optional(*quantized.parameter("bias")) : std::nullopt,
          quantized.groupSize(), quantized.bits()),
      down_(std::move(down)),
      up_(std::move(up)) {}

mx::array AdaptedQuantizedLinear::operator()(const mx::array& x) const {
    return mx::add(nn::QuantizedLinear::operator()(x), branch(x, down_, up_));
}

const std::string& Flux2StyleAdapter::AdapterError::description() const {
    static const std::string text =
        "The style files are not in the expected format. Delete them in Settings › Photo magic & styles and "
        "download them again.";
    return text;
}

// The text is static, so the pointer outlives the exception. The failing path is not part of it
// and has to be read from detail().
const char* Flux2StyleAdapter::AdapterError::what() const noexcept {
    return description().c_str();
}

int Flux2StyleAdapter::apply(const nn::WeightMap& adapter, nn::Module& model, mx::Dtype dtype,
                             float strength) {
    std::set<std::string> paths;
    for (const auto& [key, value] : adapter)
        if (endsWith(key, kDownSuffix)) paths.insert(key.substr(0, key.size() - kDownSuffix.size()));
    // Together with the lookup of the up tensor below, this count rules out stray tensors: if each
    // path has both halves and the total is twice the paths, nothing is left over. An empty
    // adapter passes and replaces 0 layers.
    if (2 * paths.size() != adapter.size()) throw AdapterError::mismatch("unpaired adapter tensors");

    std::unordered_map<std::string, nn::ModulePtr> leaves;
    for (auto& [path, module] : model.leafModules()) leaves.emplace(path, module);

    std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
    for (const std::string& path : paths) {
        const auto a = adapter.find(path + kDownSuffix);
        const auto b = adapter.find(path + kUpSuffix);
        const auto leaf = leaves.find(path);
        if (b == adapter.end() || leaf == leaves.end()) throw AdapterError::mismatch(path);
        // An already adapted layer passes these casts too. Its new wrapper takes over only the
        // base weights, so a second adapter on the same layer replaces the first instead of adding
        // to it.
        const auto* linear = dynamic_cast<const nn::Linear*>(leaf->second.get());
        const auto* quantized = dynamic_cast<const nn::QuantizedLinear*>(leaf->second.get());
        if (!linear && !quantized) throw AdapterError::mismatch(path);
        const mx::array& down = a->second;
        const mx::array& up = b->second;
        // The file stores down as [r, in] and up as [out, r]. For in = 8, out = 6 and rank 2 that
        // is [2, 8] and [6, 2], and the shared 2 is what this compares.
        if (down.ndim() != 2 || up.ndim() != 2 || down.shape(0) != up.shape(1))
            throw AdapterError::mismatch(path);
        const int out = linear ? linear->outputDims() : quantized->outputDims();
        const int in = linear ? linear->inputDims() : quantized->inputDims();
        if (out != up.shape(0) || in != down.shape(1)) throw AdapterError::mismatch(path);

        mx::array downT = mx::transpose(mx::astype(down, dtype));
        // Strength is multiplied in float32 before the cast, so rounding to a narrower dtype
        // happens once. Both factors are transposed because the branch multiplies them from the
        // right of x.
        mx::array upT =
            mx::transpose(mx::astype(mx::multiply(mx::astype(up, mx::float32), mx::array(strength)), dtype));
        // mlx is lazy; evaluating here does the conversion once and lets a failure surface before
        // the model is changed.
        mx::eval({downT, upT});
        if (quantized)
            replacements.emplace_back(path, std::make_shared<AdaptedQuantizedLinear>(*quantized, downT, upT));
        else
            replacements.emplace_back(path, std::make_shared<AdaptedLinear>(*linear, downT, upT));
    }
    // The only step that alters the model, reached after all pairs have passed.
    model.updateModules(replacements);
    return static_cast<int>(replacements.size());
}

std::filesystem::path styleAdaptersDirectory() {
    return platform::dataDirectory() / "Styles";
}

std::filesystem::path resolveStyleAdapter(const std::filesystem::path& folder, std::string_view id) {
    if (!validStyleId(id)) throw BonsaiPipelineError::missingFile("style adapter");
    const std::string name = std::string(id) + ".safetensors";
    std::error_code error;
    // The folder is resolved as well, since the parent comparison below works on resolved paths
    // and would fail if the folder itself were reached through a link.
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error) throw BonsaiPipelineError::missingFile(name);
    // A link inside the folder must not lead out of it.
    const std::filesystem::path file = std::filesystem::canonical(root / name, error);
    // Requiring the parent to equal the root also refuses a link into a subfolder; a link to
    // another file directly in the folder is accepted. A file that does not exist already fails in
    // canonical.
    if (error || file.parent_path() != root || !std::filesystem::is_regular_file(file, error))
        throw BonsaiPipelineError::missingFile(name);
    return file;
}

}  // namespace moravel::image
