/*
 * Reads the model's sizes from config.json and builds the expert layers, towers and heads from
 * them. A configuration read from a file is checked as a whole before it can size a module. A
 * layer supplies parts rather than a full pass: its projections and MLP live here, while the
 * attention between them is left to the caller. Both parts first try a joint CPU product and fall
 * back to the separate projections when none is returned. The child names given at construction
 * form the key paths by which weights are loaded and linear layers are replaced.
 */
#include "lance/lance_model.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "lance/lance_error.h"
#include "lance/lance_products.h"
#include "nn/activation_kernels.h"

namespace moravel::lance {
namespace {

// An integral JSON number that fits a positive int, else nothing.
std::optional<int> lancePositiveInteger(const nlohmann::json& value) {
    // The library calls an unsigned number an integer too, so signedness is settled inside, and
    // each kind is compared with the limits in its own 64-bit type before it is narrowed to int.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v < 1 || v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(v);
        }
        const auto v = value.get<std::int64_t>();
        if (v < 1 || v > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The negated comparison also refuses NaN. A whole float passes, so 4096.0 gives 4096,
        // while 4096.5 gives nothing.
        if (!(v >= 1.0) || v > std::numeric_limits<int>::max() || std::floor(v) != v) return std::nullopt;
        return static_cast<int>(v);
    }
    return std::nullopt;
}

}  // namespace

LanceConfig::LanceConfig(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    // Malformed JSON leaves as the parser's own exception, not as a LanceError.
    const nlohmann::json root = nlohmann::json::parse(text.str());
    if (!root.is_object()) throw LanceError::badWeights("config.json is not an object");

    // A key that is absent, of the wrong type, fractional or out of range gives the same "lacks"
    // error. The sizes used as divisors below are therefore at least 1.
    const auto required = [&](const char* key) {
        const auto found = root.find(key);
        std::optional<int> value;
        if (found != root.end()) value = lancePositiveInteger(*found);
        if (!value) throw LanceError::badWeights(std::string("config.json lacks ") + key);
        return *value;
    };
    hiddenSize = required("hidden_size");
    layerCount = required("num_hidden_layers");
    headCount = required("num_attention_heads");
    kvHeadCount = required("num_key_value_heads");
    intermediateSize = required("intermediate_size");

    // The remaining keys are optional: when one is absent or of the wrong type, the member keeps
    // its initial value.
    if (const auto eps = root.find("rms_norm_eps"); eps != root.end() && eps->is_number())
        rmsNormEps = eps->get<float>();
    if (const auto theta = root.find("rope_theta"); theta != root.end() && theta->is_number())
        ropeTheta = theta->get<float>();
    if (const auto scaling = root.find("rope_scaling"); scaling != root.end() && scaling->is_object()) {
        if (const auto section = scaling->find("mrope_section"); section != scaling->end() && section->is_array()) {
            std::vector<int> parts;
            bool integers = true;
            for (const nlohmann::json& part : *section) {
                if (!part.is_number_integer() || part.get<std::int64_t>() < std::numeric_limits<int>::min() ||
                    part.get<std::int64_t>() > std::numeric_limits<int>::max()) {
                    integers = false;
                    break;
                }
                parts.push_back(part.get<int>());
            }
            // The list is taken whole or not at all: a single non-integer entry leaves the
            // previous sections in place. Whichever list stands must still pass the check below.
            if (integers) mropeSection = std::move(parts);
        }
    }
    // These two are fixed and are not read from config.json. The channel count sets the input
    // width of vae2llm and the output width of llm2vae.
    latentChannels = 48;
    latentGridSide = 64;

    // Sizes that would divide by zero or slice past a head are refused here, not in mlx.
    long sectionSum = 0;
    bool sectionsPositive = mropeSection.size() == 3;
    for (int part : mropeSection) {
        sectionSum += part;
        sectionsPositive = sectionsPositive && part > 0;
    }
    // Query heads must divide evenly among the key heads, as 16 over 4 gives four each. The rotary
    // embedding works on two halves of a head, so the head size must be even and the three
    // sections must fill one half: a size of 128 needs a sum of 64, such as 16, 24 and 24.
    if (hiddenSize % headCount != 0 || headCount % kvHeadCount != 0 || headDim() % 2 != 0 || !sectionsPositive ||
        sectionSum != headDim() / 2)
        throw LanceError::badWeights("config.json sizes do not fit together");
}

std::string_view rawValue(LanceExpert expert) {
    return expert == LanceExpert::understanding ? "understanding" : "generation";
}

std::optional<LanceExpert> lanceExpert(std::string_view raw) {
    if (raw == "understanding") return LanceExpert::understanding;
    if (raw == "generation") return LanceExpert::generation;
    return std::nullopt;
}

const std::vector<LanceExpert>& allLanceExperts() {
    static const std::vector<LanceExpert> all{LanceExpert::understanding, LanceExpert::generation};
    return all;
}

// The projections are held as nn::UnaryLayer so that a quantized layer can take the place of a
// linear one. Both norms are sized for one head, not for the hidden size, so they can run only
// after the heads have been split.
LanceAttention::LanceAttention(const LanceConfig& c)
    : qProj(addChild<nn::UnaryLayer>("q_proj", std::make_shared<nn::Linear>(c.hiddenSize, c.headCount * c.headDim(), true))),
      kProj(addChild<nn::UnaryLayer>("k_proj", std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeadCount * c.headDim(), true))),
      vProj(addChild<nn::UnaryLayer>("v_proj", std::make_shared<nn::Linear>(c.hiddenSize, c.kvHeadCount * c.headDim(), true))),
      oProj(addChild<nn::UnaryLayer>("o_proj", std::make_shared<nn::Linear>(c.headCount * c.headDim(), c.hiddenSize, false))),
      qNorm(addChild("q_norm", std::make_shared<nn::RMSNorm>(c.headDim(), c.rmsNormEps))),
      kNorm(addChild("k_norm", std::make_shared<nn::RMSNorm>(c.headDim(), c.rmsNormEps))),
      headCount(c.headCount),
      kvHeadCount(c.kvHeadCount),
      headDim(c.headDim()) {}

LanceMLP::LanceMLP(const LanceConfig& c)
    : gateProj(addChild<nn::UnaryLayer>("gate_proj", std::make_shared<nn::Linear>(c.hiddenSize, c.intermediateSize, false))),
      upProj(addChild<nn::UnaryLayer>("up_proj", std::make_shared<nn::Linear>(c.hiddenSize, c.intermediateSize, false))),
      downProj(addChild<nn::UnaryLayer>("down_proj", std::make_shared<nn::Linear>(c.intermediateSize, c.hiddenSize, false))) {}

mx::array LanceMLP::forward(const mx::array& x) const {
    // Many rows on the CPU: gate and up as one float32 product, the gating on all threads.
    if (auto both = lanceJointProduct(x, {&*gateProj, &*upProj})) {
        // The joint product is in float32, so the type that the gate projection alone would give
        // is recorded here. It is needed to bring the result back to the type of the separate
        // path.
        const mx::Dtype hiddenType = lanceProductType(x.dtype(), *gateProj);
        const mx::array hidden = nn::swigluLastAxis(*both);
        if (auto down = lanceJointProduct(hidden, {&*downProj}))
            return mx::astype(*down, lanceProductType(hiddenType, *downProj));
        // The second product can be declined even though the first was made. The float32 hidden
        // values then return to the recorded type before the ordinary layer sees them.
        return downProj(mx::astype(hidden, hiddenType));
    }
    // The gate times its own sigmoid is the SiLU activation, which then scales the up projection
    // element by element.
    const mx::array gate = gateProj(x);
    return downProj(mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), upProj(x)));
}

LanceLayer::LanceLayer(const LanceConfig& c)
    : attention(addChild("self_attn", std::make_shared<LanceAttention>(c))),
      mlp(addChild("mlp", std::make_shared<LanceMLP>(c))),
      inputNorm(addChild("input_layernorm", std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps))),
      postNorm(addChild("post_attention_layernorm", std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps))) {}

// Takes x as [1, L, h] and returns the three arrays as [1, heads, L, headDim]; the reshape fixes
// the batch at one. Neither the layer's input norm nor the rotary embedding is applied here, so
// both remain with the caller.
LanceQKV LanceLayer::projectQKV(const mx::array& x) const {
    const LanceAttention& a = *attention;
    const int length = x.shape(1);
    const std::vector<int> headsFirst{0, 2, 1, 3};
    // The reshape has to split the last axis first, and the transpose then moves the heads
    // forward. Reshaping straight to heads first would mix values of different tokens.
    auto split = [&](const mx::array& y, int heads) {
        return mx::transpose(mx::reshape(y, {1, length, heads, a.headDim}), headsFirst);
    };
    // Many rows on the CPU: the three projections as one float32 product.
    if (auto joint = lanceJointProduct(x, {&*a.qProj, &*a.kProj, &*a.vProj})) {
        // The joint columns lie in the order of the list above: query, key, value. With 16 query
        // heads, 4 key heads and a head size of 128, the query takes columns 0 to 2047, the key
        // 2048 to 2559 and the value 2560 to 3071.
        const int q = a.headCount * a.headDim, kv = a.kvHeadCount * a.headDim;
        const auto columns = [&](int from, int to, const nn::UnaryLayer& layer) {
            return mx::astype(mx::slice(*joint, {0, 0, from}, {1, length, to}), lanceProductType(x.dtype(), layer));
        };
        // Only queries and keys are normalized; values go out as projected. The separate path
        // below does the same, and the two must stay alike.
        return {(*a.qNorm)(split(columns(0, q, *a.qProj), a.headCount)),
                (*a.kNorm)(split(columns(q, q + kv, *a.kProj), a.kvHeadCount)),
                split(columns(q + kv, q + 2 * kv, *a.vProj), a.kvHeadCount)};
    }
    return {(*a.qNorm)(split(a.qProj(x), a.headCount)), (*a.kNorm)(split(a.kProj(x), a.kvHeadCount)),
            split(a.vProj(x), a.kvHeadCount)};
}

LanceTower::LanceTower(const LanceConfig& c)
    : layers(addChild("layers", std::make_shared<nn::ModuleList>())),
      norm(addChild("norm", std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps))) {
    // layers_ keeps the typed layers in the order of the module list, so index i matches the key
    // prefix "layers.i.".
    for (int i = 0; i < c.layerCount; ++i) layers_.push_back(layers->append(std::make_shared<LanceLayer>(c)));
}

// The zeros only set the shape and type until the stored table is loaded.
LatentPositionEmbedding::LatentPositionEmbedding(int positionCount, int dims)
    : table_(addParameter("pos_embed", mx::zeros({positionCount, dims}, mx::bfloat16))) {}

TimestepEmbedder::TimestepEmbedder(int dims)
    : projIn(addChild("proj_in", std::make_shared<nn::Linear>(256, dims, true))),
      projOut(addChild("proj_out", std::make_shared<nn::Linear>(dims, dims, true))) {}

// Gives [T, 256] for T timesteps, the width projIn takes: 128 cosines followed by 128 sines. The
// frequencies fall geometrically from 1 at index 0 through 0.01 at index 64 to about 0.000107 at
// index 127. At t = 0 all cosines are 1 and all sines 0.
mx::array TimestepEmbedder::features(const mx::array& t) {
    // −ln 10000 in single precision.
    const mx::array frequencies = mx::exp(
        mx::divide(mx::multiply(mx::array(-9.2103405f), mx::arange(0, 128, mx::float32)), mx::array(128.0f)));
    // A column of timesteps against a row of frequencies broadcasts to [T, 128].
    const mx::array args =
        mx::multiply(mx::reshape(mx::astype(t, mx::float32), {-1, 1}), mx::reshape(frequencies, {1, 128}));
    return mx::concatenate({mx::cos(args), mx::sin(args)}, -1);
}

mx::array TimestepEmbedder::forward(const mx::array& t) const {
    const mx::array hidden = projIn(features(t));
    // This is SiLU again, written out as the hidden values times their sigmoid.
    return projOut(mx::multiply(hidden, mx::sigmoid(hidden)));
}

VAEInputProjection::VAEInputProjection(int channels, int dims)
    : vae2llm(addChild("vae2llm", std::make_shared<nn::Linear>(channels, dims, true))) {}

LanceHeads::LanceHeads(const LanceConfig& c, int vocabularySize, int positionCount)
    : embedTokens(addChild("embed_tokens", std::make_shared<nn::Embedding>(vocabularySize, c.hiddenSize))),
      latentPositions(addChild("latent_pos_embed", std::make_shared<LatentPositionEmbedding>(positionCount, c.hiddenSize))),
      timeEmbedder(addChild("time_embedder", std::make_shared<TimestepEmbedder>(c.hiddenSize))),
      vaeInProjection(addChild("vae_in_proj", std::make_shared<VAEInputProjection>(c.latentChannels, c.hiddenSize))),
      llm2vae(addChild("llm2vae", std::make_shared<nn::Linear>(c.hiddenSize, c.latentChannels, true))) {
    // The table is set to bfloat16 zeros, at two bytes an entry, to hold its place until the
    // stored one is loaded.
    embedTokens->update({{"weight", mx::zeros({vocabularySize, c.hiddenSize}, mx::bfloat16)}});
}

// Sums three terms for each latent token: its projected channels, the row of the position table
// that its id selects, and the timestep embedding. The ids must lie between 0 and the table's row
// count minus one.
mx::array LanceHeads::embedLatents(const mx::array& latents, const mx::array& timestep,
                                   const mx::array& latentIds) const {
    const int h = latentPositions->table().shape(1);
    const mx::array positions = mx::expand_dims(mx::take(latentPositions->table(), latentIds, 0), 0);
    // The timestep must hold exactly one value, or the inner reshape fails. Its embedding is
    // shaped [1, 1, h] so that it broadcasts to every token.
    const mx::array time = mx::reshape(timeEmbedder->forward(mx::reshape(timestep, {1})), {1, 1, h});
    return mx::add(mx::add(vaeInProjection->vae2llm(latents), positions), time);
}

}  // namespace moravel::lance
