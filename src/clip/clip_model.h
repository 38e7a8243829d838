#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "clip/clip_configuration.h"
#include "nn/embedding.h"
#include "nn/linear.h"
#include "nn/module.h"
#include "nn/normalization.h"

namespace moravel::clip {

namespace mx = mlx::core;

// Multi-head self-attention with biased projections, as CLIP's towers have it.
class ClipAttention : public nn::Module {
public:
    ClipAttention(int width, int heads);
    std::string typeName() const override { return "ClipAttention"; }
    // x [B, S, W]; `mask` is added to the scores ([S, S], or none).
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask) const;
    // Joins the three input projections into one product, from the weights as they are now.
    void prepare();

private:
    int heads_;
    float scale_;
    std::optional<std::pair<mx::array, mx::array>> joined_;  // [W, 3W] and [3W]
    nn::Child<nn::Linear> q_, k_, v_, out_;
};

class ClipMlp : public nn::Module {
public:
    ClipMlp(int width, int hidden);
    std::string typeName() const override { return "ClipMlp"; }
    mx::array operator()(const mx::array& x) const;

private:
    nn::Child<nn::Linear> fc1_, fc2_;
};

// Pre-norm block: attention and a quick-GELU MLP, each added to the stream.
class ClipEncoderLayer : public nn::Module {
public:
    explicit ClipEncoderLayer(const ClipConfiguration::Tower& tower);
    std::string typeName() const override { return "ClipEncoderLayer"; }
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask) const;
    void prepare() { attention_->prepare(); }

private:
    nn::Child<ClipAttention> attention_;
    nn::Child<nn::LayerNorm> norm1_;
    nn::Child<ClipMlp> mlp_;
    nn::Child<nn::LayerNorm> norm2_;
};

class ClipEncoder : public nn::Module {
public:
    explicit ClipEncoder(const ClipConfiguration::Tower& tower);
    std::string typeName() const override { return "ClipEncoder"; }
    mx::array operator()(mx::array x, const std::optional<mx::array>& mask) const;
    void prepare();

private:
    std::vector<nn::Child<ClipEncoderLayer>> layers_;
};

class ClipTextEmbeddings : public nn::Module {
public:
    explicit ClipTextEmbeddings(const ClipConfiguration& configuration);
    std::string typeName() const override { return "ClipTextEmbeddings"; }
    mx::array operator()(const mx::array& ids) const;

private:
    nn::Child<nn::Embedding> tokens_, positions_;
};

// The patches as one matrix product (the convolution's weight kept in its file layout), the
// class token in front, learned positions added.
class ClipVisionEmbeddings : public nn::Module {
public:
    explicit ClipVisionEmbeddings(const ClipConfiguration& configuration);
    std::string typeName() const override { return "ClipVisionEmbeddings"; }
    mx::array operator()(const mx::array& pixels) const;
    // Lays the patch weights out for the product once, from the weights as they are now.
    void prepare();

private:
    class PatchEmbedding : public nn::Module {
    public:
        PatchEmbedding(int width, int patch);
        std::string typeName() const override { return "Conv2d"; }
        nn::Param weight;
    };
    ClipConfiguration configuration_;
    nn::Param classEmbedding_;
    nn::Child<PatchEmbedding> patches_;
    nn::Child<nn::Embedding> positions_;
    std::optional<mx::array> kernel_;  // [p·p·3, W]
};

class ClipTextTransformer : public nn::Module {
public:
    explicit ClipTextTransformer(const ClipConfiguration& configuration);
    std::string typeName() const override { return "ClipTextTransformer"; }
    // ids [B, S] (int32) → the final-normed state at each row's end token, [B, W].
    mx::array operator()(const mx::array& ids, const std::vector<int>& endPositions) const;
    void prepare() { encoder_->prepare(); }

private:
    nn::Child<ClipTextEmbeddings> embeddings_;
    nn::Child<ClipEncoder> encoder_;
    nn::Child<nn::LayerNorm> finalNorm_;
};

class ClipVisionTransformer : public nn::Module {
public:
    explicit ClipVisionTransformer(const ClipConfiguration& configuration);
    std::string typeName() const override { return "ClipVisionTransformer"; }
    // pixels [B, S, S, 3] normalised, channels last → the post-normed class state, [B, W].
    mx::array operator()(const mx::array& pixels) const;
    void prepare() {
        embeddings_->prepare();
        encoder_->prepare();
    }

private:
    nn::Child<ClipVisionEmbeddings> embeddings_;
    nn::Child<nn::LayerNorm> preNorm_, postNorm_;
    nn::Child<ClipEncoder> encoder_;
};

// The two towers and their projections, keyed as the released weight files key them.
class ClipModel : public nn::Module {
public:
    explicit ClipModel(const ClipConfiguration& configuration);
    std::string typeName() const override { return "ClipModel"; }

    // The folder's "config.json" and "model.safetensors", strictly: every parameter filled with
    // an array of its shape and no other key (the two position-id buffers that older exports
    // carry are set aside). Throws ClipModelError or nn::UpdateError naming the key.
    static std::unique_ptr<ClipModel> load(const std::filesystem::path& folder);

    // Projected embeddings, not normalised: [B, projection].
    mx::array imageEmbeddings(const mx::array& pixels) const;
    // Each row of ids starts with the start token and holds the end token once at least; rows
    // may differ in length (shorter ones are padded with the end token).
    mx::array textEmbeddings(const std::vector<std::vector<std::int32_t>>& rows, std::int32_t endId) const;

    const ClipConfiguration& configuration() const { return configuration_; }
    float logitScale() const;
    // Derives the joined projections from the current weights; `load` does it. Weights
    // changed afterwards need it again.
    void prepare();

private:
    ClipConfiguration configuration_;
    nn::Child<ClipTextTransformer> text_;
    nn::Child<ClipVisionTransformer> vision_;
    nn::Child<nn::Linear> visualProjection_, textProjection_;
    nn::Param logitScale_;
};

}  // namespace moravel::clip
