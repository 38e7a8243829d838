#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "nn/quantized.h"

// Style adapters: low-rank weight pairs added to linear layers of a loaded Flux2 transformer.
namespace moravel::image {

namespace mx = mlx::core;

// base(x) + (x · down) · up, keeping the replaced layer's weight and bias under their names.
class AdaptedLinear : public nn::Linear {
public:
    // down [in, r], up [r, out].
    AdaptedLinear(const nn::Linear& base, mx::array down, mx::array up);
    std::string typeName() const override { return "AdaptedLinear"; }
    mx::array operator()(const mx::array& x) const override;

private:
    mx::array down_;
    mx::array up_;
};

// The same over an affine-quantized layer: packed weight, scales, offsets, bias, group size and
// bits are those of the replaced layer.
class AdaptedQuantizedLinear : public nn::QuantizedLinear {
public:
    AdaptedQuantizedLinear(const nn::QuantizedLinear& quantized, mx::array down, mx::array up);
    std::string typeName() const override { return "AdaptedQuantizedLinear"; }
    mx::array operator()(const mx::array& x) const override;

private:
    mx::array down_;
    mx::array up_;
};

class Flux2StyleAdapter {
public:
    class AdapterError : public std::exception {
    public:
        // "unpaired adapter tensors" or the module path that failed.
        static AdapterError mismatch(std::string detail) { return AdapterError(std::move(detail)); }
        const std::string& detail() const { return detail_; }
        const std::string& description() const;
        const char* what() const noexcept override;
        friend bool operator==(const AdapterError& a, const AdapterError& b) {
            return a.detail_ == b.detail_;
        }

    private:
        explicit AdapterError(std::string detail) : detail_(std::move(detail)) {}
        std::string detail_;
    };

    // Wraps every linear layer P named by a P.lora_A.weight / P.lora_B.weight pair, strength folded
    // into the up projection; all or nothing. Returns the number of layers replaced.
    static int apply(const nn::WeightMap& adapter, nn::Module& model, mx::Dtype dtype, float strength);
};

// The folder that holds the style adapters: "Styles" in the host's data folder.
std::filesystem::path styleAdaptersDirectory();

// The adapter file of a style id: <folder>/<id>.safetensors, a regular file inside the folder.
// Ids are [A-Za-z0-9._-]+ other than "." and ".."; a request never names a path. An id that is
// malformed, names no file or leads outside the folder throws BonsaiPipelineError::missingFile.
std::filesystem::path resolveStyleAdapter(const std::filesystem::path& folder, std::string_view id);

}  // namespace moravel::image
