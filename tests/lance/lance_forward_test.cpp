/*
 * Checks the rotary table, the prefill of a layer and the generation pass of the Lance model
 * against a plain double-precision computation. The fixture builds two towers with random weights;
 * Reference copies a layer's weights out of a tower, projects all tokens and then finishes each
 * from the collected keys and values. prefillLayer works on the state it is given: it appends a
 * cache and, except at the last layer, replaces x, so layers have to run in order. generationPass
 * then reads the caches without changing them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lance/lance_forward.h"
#include "lance_test_folder.h"

namespace moravel::lance {
namespace {

namespace mx = mlx::core;

// MLX arrays are lazy, so the buffer may be read only after eval. The returned vector owns its
// values and does not depend on the arrays made here.
std::vector<float> values(const mx::array& a) {
    const mx::array f = mx::astype(a, mx::float32);
    mx::eval(f);
    const mx::array c = mx::copy(f);
    mx::eval(c);
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

float maxDifference(const mx::array& a, const mx::array& b) {
    return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}

// Turns per-token triples into the [3, T] layout, one row per axis: {5, 7, 11} and {2, 2, 2}
// become 5, 2, 7, 2, 11, 2.
mx::array positionsOf(const std::vector<std::array<int, 3>>& tokens) {
    std::vector<int> rows(3 * tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t)
        for (int r = 0; r < 3; ++r) rows[r * tokens.size() + t] = tokens[t][r];
    return mx::array(rows.data(), {3, static_cast<int>(tokens.size())}, mx::int32);
}

TEST(LanceRope, SectionsFollowTheirPositionRows) {
    const LanceConfig config;  // D 128, theta 1,000,000, sections [16, 24, 24]
    const LanceRope rope(config);
    ASSERT_EQ(rope.inverseFrequencies.shape(), (mx::Shape{64}));
    const auto [cos, sin] = rope.cosSin(positionsOf({{5, 7, 11}, {2, 2, 2}}), mx::float32);
    ASSERT_EQ(cos.shape(), (mx::Shape{1, 2, 128}));
    const std::vector<float> c = values(cos), s = values(sin);
    for (int j = 0; j < 128; ++j) {
        // The 64 frequencies appear twice along the 128 columns, so columns j and j + 64 share an
        // angle, matching a rotation that pairs the two halves of a head.
        const int f = j % 64;
        const double inverse = 1.0 / std::pow(1'000'000.0, 2.0 * f / 128.0);
        // Sections of 16, 24 and 24 end at 16, 40 and 64. Frequency 20 thus belongs to the second
        // position row and takes 7.
        const int p = f < 16 ? 5 : f < 40 ? 7 : 11;
        SCOPED_TRACE(j);
        EXPECT_NEAR(c[j], std::cos(p * inverse), 2e-6);
        EXPECT_NEAR(s[j], std::sin(p * inverse), 2e-6);
        // Equal rows give the ordinary one-axis table.
        EXPECT_NEAR(c[128 + j], std::cos(2 * inverse), 2e-6);
        EXPECT_NEAR(s[128 + j], std::sin(2 * inverse), 2e-6);
    }
    EXPECT_EQ(rope.cosSin(positionsOf({{1, 1, 1}}), mx::bfloat16).first.dtype(), mx::bfloat16);
}

// A plain double-precision computation of one Lance layer, written from the model's formulas.
struct Reference {
    LanceConfig c;
    // Matrices are flat in row order, [out, in]. The q, k and v projections carry biases; o and
    // the three feed-forward matrices have none.
    struct Weights {
        std::vector<float> q, qb, k, kb, v, vb, o, qn, kn, gate, up, down, in, post;
    };

    static Weights weightsOf(const LanceLayer& layer) {
        std::map<std::string, std::vector<float>> p;
        for (const auto& [k, v] : layer.parameters()) p[k] = values(v);
        // The list fills Weights by position, and its fields all have the same type, so a change
        // of order in either place would compile and mix up the weights.
        return {p["self_attn.q_proj.weight"], p["self_attn.q_proj.bias"], p["self_attn.k_proj.weight"],
                p["self_attn.k_proj.bias"],   p["self_attn.v_proj.weight"], p["self_attn.v_proj.bias"],
                p["self_attn.o_proj.weight"], p["self_attn.q_norm.weight"], p["self_attn.k_norm.weight"],
                p["mlp.gate_proj.weight"],    p["mlp.up_proj.weight"],      p["mlp.down_proj.weight"],
                p["input_layernorm.weight"],  p["post_attention_layernorm.weight"]};
    }

    // Root-mean-square norm: no mean is subtracted, and the epsilon sits inside the root. With
    // unit weights (3, 4) has mean square 12.5 and becomes about (0.85, 1.13). The raw pointer
    // lets project normalise one head inside a longer row.
    std::vector<double> norm(const double* x, int n, const std::vector<float>& w) const {
        double ss = 0;
        for (int i = 0; i < n; ++i) ss += x[i] * x[i];
        const double r = 1.0 / std::sqrt(ss / n + c.rmsNormEps);
        std::vector<double> y(n);
        for (int i = 0; i < n; ++i) y[i] = x[i] * r * w[i];
        return y;
    }
    static std::vector<double> linear(const std::vector<double>& x, const std::vector<float>& w,
                                      const std::vector<float>* b, int out) {
        const int in = static_cast<int>(x.size());
        std::vector<double> y(out);
        for (int o = 0; o < out; ++o) {
            double s = b ? (*b)[o] : 0.0;
            for (int i = 0; i < in; ++i) s += w[o * in + i] * x[i];
            y[o] = s;
        }
        return y;
    }
    // In place on one head of D values at position p.
    void rope(double* x, const std::array<int, 3>& p) const {
        // Feature j pairs with j + half, not with its neighbour. With D = 16 and sections {2, 3,
        // 3}, pairs 0–1 turn by position row 0, pairs 2–4 by row 1 and pairs 5–7 by row 2.
        const int d = c.headDim(), half = d / 2;
        for (int j = 0; j < half; ++j) {
            const int row = j < c.mropeSection[0] ? 0 : j < c.mropeSection[0] + c.mropeSection[1] ? 1 : 2;
            const double angle = p[row] / std::pow(static_cast<double>(c.ropeTheta), 2.0 * j / d);
            // Both old values are saved first, since x[j] is overwritten before x[j + half] is
            // computed from it.
            const double a = x[j], b = x[j + half];
            x[j] = a * std::cos(angle) - b * std::sin(angle);
            x[j + half] = b * std::cos(angle) + a * std::sin(angle);
        }
    }

    struct Projected {
        std::vector<std::vector<double>> q, k, v;  // per token: heads × D
    };
    // Each token brings its own weights and position, which is how one sequence can mix the two
    // experts. Queries and keys are normalised per head and then rotated; the norm scales each
    // feature by its own weight, so the order matters. Values get neither step.
    Projected project(const std::vector<std::vector<double>>& x, const std::vector<const Weights*>& w,
                      const std::vector<std::array<int, 3>>& pos) const {
        const int d = c.headDim(), H = c.headCount, K = c.kvHeadCount;
        Projected out;
        for (std::size_t t = 0; t < x.size(); ++t) {
            const auto n = norm(x[t].data(), c.hiddenSize, w[t]->in);
            auto q = linear(n, w[t]->q, &w[t]->qb, H * d), k = linear(n, w[t]->k, &w[t]->kb, K * d);
            for (int h = 0; h < H; ++h) {
                auto y = norm(&q[h * d], d, w[t]->qn);
                std::copy(y.begin(), y.end(), q.begin() + h * d);
                rope(&q[h * d], pos[t]);
            }
            for (int h = 0; h < K; ++h) {
                auto y = norm(&k[h * d], d, w[t]->kn);
                std::copy(y.begin(), y.end(), k.begin() + h * d);
                rope(&k[h * d], pos[t]);
            }
            out.q.push_back(q);
            out.k.push_back(k);
            out.v.push_back(linear(n, w[t]->v, &w[t]->vb, K * d));
        }
        return out;
    }
    // Token t's output given the keys and values it sees (`allowed(t, s)`).
    std::vector<double> finish(const std::vector<double>& x, const std::vector<double>& q,
                               const std::vector<std::vector<double>>& keys, const std::vector<std::vector<double>>& vals,
                               const std::function<bool(int)>& allowed, const Weights& w) const {
        const int d = c.headDim(), H = c.headCount, K = c.kvHeadCount, S = static_cast<int>(keys.size());
        std::vector<double> a(H * d, 0.0);
        for (int h = 0; h < H; ++h) {
            // Several query heads share a key head. With H = 4 and K = 2, query heads 0 and 1 use
            // group 0, heads 2 and 3 group 1; H must be a multiple of K.
            const int g = h / (H / K);
            std::vector<double> score(S);
            double top = -1e300;
            for (int s = 0; s < S; ++s) {
                double dot = 0;
                for (int i = 0; i < d; ++i) dot += q[h * d + i] * keys[s][g * d + i];
                score[s] = allowed(s) ? dot / std::sqrt(static_cast<double>(d)) : -1e300;
                top = std::max(top, score[s]);
            }
            double sum = 0;
            // Disallowed keys carry the marker −1e300 and get weight 0. The rest are taken
            // relative to the top score, so the best one counts 1 and sum is at least 1, provided
            // that one key is allowed; the callers here let a token see at least itself.
            for (double& e : score) sum += (e = e <= -1e299 ? 0.0 : std::exp(e - top));
            for (int s = 0; s < S; ++s)
                for (int i = 0; i < d; ++i) a[h * d + i] += score[s] / sum * vals[s][g * d + i];
        }
        auto r = linear(a, w.o, nullptr, c.hiddenSize);
        for (int i = 0; i < c.hiddenSize; ++i) r[i] += x[i];
        const auto n = norm(r.data(), c.hiddenSize, w.post);
        const auto gate = linear(n, w.gate, nullptr, c.intermediateSize);
        auto up = linear(n, w.up, nullptr, c.intermediateSize);
        // SiLU of the gate, times up: a gate of 0 gives 0, a gate of 2 gives a factor of 2 / (1 +
        // e^−2) ≈ 1.76.
        for (int i = 0; i < c.intermediateSize; ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
        const auto m = linear(up, w.down, nullptr, c.hiddenSize);
        for (int i = 0; i < c.hiddenSize; ++i) r[i] += m[i];
        return r;
    }
};

std::vector<std::vector<double>> rowsOf(const mx::array& x) {
    const std::vector<float> v = values(x);
    const int h = x.shape(-1), n = static_cast<int>(v.size()) / h;
    std::vector<std::vector<double>> rows(n);
    for (int t = 0; t < n; ++t) rows[t].assign(v.begin() + t * h, v.begin() + (t + 1) * h);
    return rows;
}

double maxDifference(const mx::array& a, const std::vector<std::vector<double>>& rows) {
    const auto got = rowsOf(a);
    double worst = 0;
    for (std::size_t t = 0; t < rows.size(); ++t)
        for (std::size_t i = 0; i < rows[t].size(); ++i) worst = std::max(worst, std::abs(got[t][i] - rows[t][i]));
    return worst;
}

// Two float32 towers of the tiny shape with random weights, norms around 1.
class LanceForwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Four query heads over two key heads, so that the grouping shows.
        config = testing::tinyLanceConfig();
        // These must be set before the towers are built, as the parameter shapes follow from the
        // configuration. Two layers give one that is not the last and one that is. The sections
        // add up to 8, half the head dimension of 16.
        config.layerCount = 2;
        config.headCount = 4;
        config.kvHeadCount = 2;
        config.mropeSection = {2, 3, 3};
        understanding = randomTower(11);
        generation = randomTower(12);
    }
    std::shared_ptr<LanceTower> randomTower(std::uint64_t seed) {
        auto tower = std::make_shared<LanceTower>(config);
        mx::array key = mx::random::key(seed);
        nn::WeightMap w;
        for (const auto& [k, v] : tower->parameters()) {
            // The key is split for each parameter; reusing it would give equal-shaped parameters
            // the same numbers.
            auto [next, sub] = mx::random::split(key);
            key = next;
            const bool isNorm = k.find("norm") != std::string::npos;
            w.insert_or_assign(k, isNorm ? mx::add(mx::array(1.0f), mx::random::normal(v.shape(), mx::float32, 0.0f, 0.2f, sub))
                                         : mx::random::normal(v.shape(), mx::float32, 0.0f, 0.15f, sub));
        }
        tower->update(w);
        tower->evalParameters();
        return tower;
    }
    mx::array randomInput(int length, std::uint64_t seed) const {
        return mx::random::normal({1, length, config.hiddenSize}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    }
    // Additive mask: 0 where token i may see j, −1e9 elsewhere, which bfloat16 holds without
    // overflow. Blocks are half-open and see themselves in both directions: with {6, 14}, token 6
    // sees 13, but token 5 does not see 6.
    static mx::array causalMask(int length, const std::vector<LanceRange>& blocks = {}) {
        std::vector<float> m(length * length);
        for (int i = 0; i < length; ++i)
            for (int j = 0; j < length; ++j) {
                bool allowed = j <= i;
                for (const LanceRange& b : blocks)
                    allowed = allowed || (i >= b.lowerBound && i < b.upperBound && j >= b.lowerBound && j < b.upperBound);
                m[i * length + j] = allowed ? 0.0f : -1e9f;
            }
        return mx::astype(mx::array(m.data(), {length, length}), mx::bfloat16);
    }

    LanceConfig config;
    std::shared_ptr<LanceTower> understanding, generation;
};

TEST_F(LanceForwardTest, PrefillLayerMatchesAPlainComputation) {
    // An edit-like prefix: text, a bidirectional block of source latents run by the generation
    // expert, text; positions with distinct rows on the latents.
    const int L = 20;
    const std::vector<LanceSegment> segments{{{0, 6}, LanceExpert::understanding},
                                             {{6, 14}, LanceExpert::generation},
                                             {{14, L}, LanceExpert::understanding}};
    // The 8 latents form two rows of 4 under the shared first position 1000; latent 5 is at {1000,
    // 7, 7}. Their largest spatial position is 6 + 3 = 9, so the text goes on at 10.
    std::vector<std::array<int, 3>> pos;
    for (int t = 0; t < 6; ++t) pos.push_back({t, t, t});
    for (int t = 0; t < 8; ++t) pos.push_back({1000, 6 + t / 4, 6 + t % 4});
    for (int t = 0; t < 6; ++t) pos.push_back({10 + t, 10 + t, 10 + t});
    const LanceRange block{6, 14};
    const mx::array x = randomInput(L, 5);
    const LanceRope rope(config);
    LanceForward::PrefillState state{x, {}};
    // Of the last three arguments the first is the generation tower, the second can give the
    // understanding layer directly, and the third is the understanding tower from which the layer
    // is otherwise taken.
    LanceForward::prefillLayer(state, 0, positionsOf(pos), causalMask(L, {block}), segments, config, rope,
                               generation.get(), nullptr, understanding.get());
    ASSERT_EQ(state.x.shape(), (mx::Shape{1, L, config.hiddenSize}));
    ASSERT_EQ(state.caches.size(), 1u);
    EXPECT_EQ(state.caches[0].keys.shape(), (mx::Shape{1, 2, L, 16}));

    const Reference ref{config};
    const auto wu = Reference::weightsOf(understanding->layer(0)), wg = Reference::weightsOf(generation->layer(0));
    std::vector<const Reference::Weights*> w;
    for (int t = 0; t < L; ++t) w.push_back(t >= 6 && t < 14 ? &wg : &wu);
    const auto rows = rowsOf(x);
    const auto p = ref.project(rows, w, pos);
    std::vector<std::vector<double>> expected;
    for (int t = 0; t < L; ++t)
        expected.push_back(ref.finish(rows[t], p.q[t], p.k, p.v,
                                      [&](int s) { return s <= t || (t >= 6 && t < 14 && s >= 6 && s < 14); }, *w[t]));
    EXPECT_LT(maxDifference(state.x, expected), 2e-4);
    // The cache holds the rotated keys.
    const std::vector<float> keys = values(state.caches[0].keys);
    // The cache is laid out head first, the reference token first: head 1, token 3 starts at (1·20
    // + 3)·16 = 368 in the one and at k[3][16] in the other.
    for (int h = 0; h < 2; ++h)
        for (int t = 0; t < L; ++t)
            for (int i = 0; i < 16; ++i) EXPECT_NEAR(keys[(h * L + t) * 16 + i], p.k[t][h * 16 + i], 2e-5);

    // The generation pass of 16 latents against that cache: no mask, the prefix and all latents.
    std::vector<std::array<int, 3>> latentPos;
    for (int t = 0; t < 16; ++t) latentPos.push_back({1000, 6 + t / 4, 6 + t % 4});
    const mx::array latents = randomInput(16, 6);
    // One cache for a tower of two layers: the expected value applies layer 0 once and then the
    // final norm, so the pass runs as many layers as it is given caches.
    const std::vector<LanceLayerCache> caches{state.caches[0]};
    const mx::array out = LanceForward::generationPass(latents, positionsOf(latentPos), caches, *generation, config, rope);
    ASSERT_EQ(out.shape(), (mx::Shape{1, 16, config.hiddenSize}));
    const auto latentRows = rowsOf(latents);
    const auto lp = ref.project(latentRows, std::vector<const Reference::Weights*>(16, &wg), latentPos);
    // Prefix entries come first, then the latents, in keys and values alike, since finish pairs
    // them by index.
    auto keysAll = p.k, valuesAll = p.v;
    keysAll.insert(keysAll.end(), lp.k.begin(), lp.k.end());
    valuesAll.insert(valuesAll.end(), lp.v.begin(), lp.v.end());
    std::vector<std::vector<double>> passed;
    for (int t = 0; t < 16; ++t)
        passed.push_back(ref.norm(ref.finish(latentRows[t], lp.q[t], keysAll, valuesAll, [](int) { return true; }, wg).data(),
                                  config.hiddenSize, values(generation->norm->weight()) ));
    EXPECT_LT(maxDifference(out, passed), 2e-4);
    // The caches are not extended: a second pass gives the same.
    EXPECT_EQ(caches[0].keys.shape(2), L);
    // A cache extended by the first pass would add keys to the second and change the result, so
    // the difference must be exactly 0.
    EXPECT_EQ(maxDifference(out, LanceForward::generationPass(latents, positionsOf(latentPos), caches, *generation,
                                                              config, rope)),
              0.0f);
}

TEST_F(LanceForwardTest, OneSegmentIsACausalRunAndTheLastLayerOnlyCaches) {
    const int L = 6;
    std::vector<std::array<int, 3>> pos;
    for (int t = 0; t < L; ++t) pos.push_back({t, t, t});
    const mx::array x = randomInput(L, 8);
    const LanceRope rope(config);
    LanceForward::PrefillState state{x, {}};
    LanceForward::prefillLayer(state, 0, positionsOf(pos), causalMask(L), {{{0, L}, LanceExpert::understanding}},
                               config, rope, nullptr, nullptr, understanding.get());

    const Reference ref{config};
    const auto wu = Reference::weightsOf(understanding->layer(0));
    const auto rows = rowsOf(x);
    const auto p = ref.project(rows, std::vector<const Reference::Weights*>(L, &wu), pos);
    std::vector<std::vector<double>> expected;
    for (int t = 0; t < L; ++t)
        expected.push_back(ref.finish(rows[t], p.q[t], p.k, p.v, [&](int s) { return s <= t; }, wu));
    EXPECT_LT(maxDifference(state.x, expected), 2e-4);

    // Each token sees only its past: a shorter prefix gives the same first rows.
    LanceForward::PrefillState shorter{mx::slice(x, {0, 0, 0}, {1, 4, config.hiddenSize}), {}};
    // Here the layer itself is passed in place of the tower, which also shows that both ways lead
    // to the same weights.
    LanceForward::prefillLayer(shorter, 0, positionsOf({pos.begin(), pos.begin() + 4}), causalMask(4),
                               {{{0, 4}, LanceExpert::understanding}}, config, rope, nullptr,
                               &understanding->layer(0), nullptr);
    EXPECT_LT(maxDifference(shorter.x, mx::slice(state.x, {0, 0, 0}, {1, 4, config.hiddenSize})), 1e-5f);

    // Layer 1 is the last of two: its keys and values are cached, x stays.
    const mx::array before = state.x;
    LanceForward::prefillLayer(state, 1, positionsOf(pos), causalMask(L), {{{0, L}, LanceExpert::understanding}},
                               config, rope, nullptr, nullptr, understanding.get());
    ASSERT_EQ(state.caches.size(), 2u);
    // Array ids compare identity, not values: x is the very same array, so the last layer made no
    // new one. generationPass takes the caches and not x, so that output would have no reader.
    EXPECT_EQ(state.x.id(), before.id());
    EXPECT_EQ(state.caches[1].values.shape(), (mx::Shape{1, 2, L, 16}));
}

TEST_F(LanceForwardTest, RefusesSegmentsThatDoNotCoverThePrefix) {
    const LanceRope rope(config);
    const mx::array positions = positionsOf({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    // The first list leaves token 2 uncovered, the second leaves a gap at token 1.
    const std::vector<std::vector<LanceSegment>> bad{
        {{{0, 2}, LanceExpert::understanding}},
        {{{0, 1}, LanceExpert::understanding}, {{2, 3}, LanceExpert::understanding}},
        {{{0, 3}, LanceExpert::generation}},  // no generation tower given
    };
    for (const auto& segments : bad) {
        LanceForward::PrefillState state{randomInput(3, 1), {}};
        EXPECT_THROW(LanceForward::prefillLayer(state, 0, positions, causalMask(3), segments, config, rope, nullptr,
                                                nullptr, understanding.get()),
                     std::invalid_argument);
        // The refusal comes before a cache is appended, so a failed call leaves the cache list as
        // it was.
        EXPECT_TRUE(state.caches.empty());
    }
}

}  // namespace
}  // namespace moravel::lance
