// The Gemma-2 text encoder at the shapes of Gemma-2 2B (width 2304, 8 heads of 256 over 4
// key/value heads, feed-forward 9216) with random float32 weights, for bench/sana/gemma2.sh:
//   sana_gemma2_encoder encode LAYERS TOKENS ITERATIONS   prints prompt tokens per second
//   sana_gemma2_encoder gguf PATH LAYERS                  writes the same shape for llama.cpp
// The vocabulary is cut to 4096 rows: a prompt reads only its own rows of the table.
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/gguf_builder.h"
#include "fixtures/tiny_gguf.h"
#include "sana/gemma2_text_encoder.h"

namespace mx = mlx::core;
using moravel::sana::Gemma2Configuration;

namespace {

Gemma2Configuration shape(int layers) {
    Gemma2Configuration c;
    c.hiddenSize = 2304;
    c.intermediateSize = 9216;
    c.numHiddenLayers = layers;
    c.numAttentionHeads = 8;
    c.numKeyValueHeads = 4;
    c.headDim = 256;
    c.rmsNormEps = 1e-6f;
    c.ropeTheta = 10000.0f;
    c.queryPreAttnScalar = 256.0f;
    c.attnLogitSoftcapping = 50.0f;
    c.vocabSize = 4096;
    return c;
}

int encode(int layers, int tokens, int iterations) {
    moravel::sana::Gemma2TextEncoder encoder(shape(layers));
    encoder.evalParameters();
    std::vector<std::int32_t> ids(tokens);
    // Scatters the ids over the table instead of reading neighbouring rows: they run 2, 3921, 3840
    // and so on. The largest possible id is 4001, below the 4096 rows of the vocabulary, and since
    // 7919 and 4000 share no factor, the first 4000 ids are all different.
    for (int i = 0; i < tokens; ++i) ids[i] = 2 + (i * 7919) % 4000;
    std::vector<double> seconds;
    for (int i = 0; i <= iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // mlx is lazy, so the eval must stay inside the timed span; without it the clock would
        // measure only the building of the graph.
        mx::eval(encoder.encode(ids, mx::float32));
        // The first run warms the caches and is not counted.
        if (i > 0)
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    // The sorted middle entry is the median, which one disturbed run cannot move much. With an
    // even count it is the slower of the two middle runs: of 4 runs it takes the third fastest.
    // 512 tokens in 0.5 s print 1024.00.
    std::printf("%.2f\n", tokens / seconds[seconds.size() / 2]);
    return 0;
}

// Written tensor by tensor, so that the file never has to fit in memory.
int writeGguf(const std::string& path, int layers) {
    const Gemma2Configuration c = shape(layers);
    // In numbers, q is 8 × 256 = 2048 and kv is 4 × 256 = 1024. They are 64-bit because they go
    // straight into ggml shapes and byte counts.
    const std::int64_t w = c.hiddenSize, ff = c.intermediateSize, q = c.numAttentionHeads * c.headDim,
                       kv = c.numKeyValueHeads * c.headDim, n = c.vocabSize;
    const auto& v = moravel::fixtures::tinyVocabulary();
    std::vector<std::string> tokens = v.tokens;
    std::vector<std::int32_t> types = v.tokenTypes;
    // The token list must be as long as the embedding table has rows, so the tiny vocabulary is
    // filled up to n entries. Each filler carries its own index in its text, which keeps the
    // fillers distinct, and types grows in step with tokens.
    while (static_cast<std::int64_t>(tokens.size()) < n) {
        tokens.push_back("<filler" + std::to_string(tokens.size()) + ">");
        types.push_back(1);
    }
    // The unique_ptr owns the metadata on every return path; m is only a borrowed pointer for the
    // calls below.
    std::unique_ptr<gguf_context, decltype(&gguf_free)> meta(gguf_init_empty(), gguf_free);
    gguf_context* m = meta.get();
    gguf_set_val_str(m, "general.architecture", "gemma2");
    gguf_set_val_str(m, "general.name", "moravel-gemma2-shape");
    gguf_set_val_u32(m, "general.file_type", 0);  // all F32
    gguf_set_val_u32(m, "gemma2.context_length", 8192);
    gguf_set_val_u32(m, "gemma2.embedding_length", static_cast<std::uint32_t>(w));
    gguf_set_val_u32(m, "gemma2.block_count", static_cast<std::uint32_t>(layers));
    gguf_set_val_u32(m, "gemma2.feed_forward_length", static_cast<std::uint32_t>(ff));
    gguf_set_val_u32(m, "gemma2.attention.head_count", static_cast<std::uint32_t>(c.numAttentionHeads));
    gguf_set_val_u32(m, "gemma2.attention.head_count_kv", static_cast<std::uint32_t>(c.numKeyValueHeads));
    gguf_set_val_u32(m, "gemma2.attention.key_length", static_cast<std::uint32_t>(c.headDim));
    gguf_set_val_u32(m, "gemma2.attention.value_length", static_cast<std::uint32_t>(c.headDim));
    gguf_set_val_f32(m, "gemma2.attention.layer_norm_rms_epsilon", c.rmsNormEps);
    gguf_set_val_f32(m, "gemma2.rope.freq_base", c.ropeTheta);
    gguf_set_val_u32(m, "gemma2.attention.sliding_window", 4096);
    gguf_set_val_f32(m, "gemma2.attn_logit_softcapping", c.attnLogitSoftcapping);
    gguf_set_val_f32(m, "gemma2.final_logit_softcapping", 30.0f);
    // These pointers refer to the strings inside tokens, so tokens must not grow or change until
    // the array has been set.
    std::vector<const char*> texts;
    for (const auto& t : tokens) texts.push_back(t.c_str());
    gguf_set_val_str(m, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(m, "tokenizer.ggml.pre", "qwen2");
    gguf_set_arr_str(m, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(m, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    std::vector<const char*> merges;
    for (const auto& merge : v.merges) merges.push_back(merge.c_str());
    gguf_set_arr_str(m, "tokenizer.ggml.merges", merges.data(), merges.size());
    gguf_set_val_u32(m, "tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(v.endOfText));
    gguf_set_val_u32(m, "tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(v.endOfText));

    // One entry for each tensor of the file. The same list drives the header and the data that
    // follows it, so its order is the order of the tensors on disk.
    struct Info {
        std::string name;
        std::vector<std::int64_t> shape;  // ggml order: input dimension first
        float scale;                      // 0: zeros (Gemma norms are offsets from one in files)
    };
    // Random weights with a deviation of one over the root of the inputs keep a layer's output
    // about as large as its input, so values neither explode nor vanish over many layers. For 2304
    // inputs that is 1/48, for 9216 inputs 1/96.
    const auto scaleFor = [](std::int64_t fanIn) { return 1.0f / std::sqrt(static_cast<float>(fanIn)); };
    std::vector<Info> infos = {{"token_embd.weight", {w, n}, 1.0f}, {"output_norm.weight", {w}, 0.0f}};
    for (int l = 0; l < layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        infos.push_back({p + "attn_norm.weight", {w}, 0.0f});
        infos.push_back({p + "attn_q.weight", {w, q}, scaleFor(w)});
        infos.push_back({p + "attn_k.weight", {w, kv}, scaleFor(w)});
        infos.push_back({p + "attn_v.weight", {w, kv}, scaleFor(w)});
        // Leads from the 2048 values of all heads back to the width 2304, so here the fan-in is q
        // and not w.
        infos.push_back({p + "attn_output.weight", {q, w}, scaleFor(q)});
        infos.push_back({p + "post_attention_norm.weight", {w}, 0.0f});
        infos.push_back({p + "ffn_norm.weight", {w}, 0.0f});
        infos.push_back({p + "ffn_gate.weight", {w, ff}, scaleFor(w)});
        infos.push_back({p + "ffn_up.weight", {w, ff}, scaleFor(w)});
        infos.push_back({p + "ffn_down.weight", {ff, w}, scaleFor(ff)});
        infos.push_back({p + "post_ffw_norm.weight", {w}, 0.0f});
    }
    // The last field, no_alloc, makes the context hold only tensor descriptions and no weights, so
    // it needs just the overhead of each tensor, with one to spare.
    ggml_init_params params{ggml_tensor_overhead() * (infos.size() + 1), nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
    for (const Info& info : infos) {
        ggml_tensor* t =
            ggml_new_tensor(ctx.get(), GGML_TYPE_F32, static_cast<int>(info.shape.size()), info.shape.data());
        ggml_set_name(t, info.name.c_str());
        // gguf gives each tensor its data offset in the order of adding, so the writing loop below
        // has to walk infos in this same order.
        gguf_add_tensor(m, t);
    }
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "wb"), fclose);
    // The last argument asks for the metadata only. It leaves the file position where the tensor
    // data begins, and the loop below goes on from there. A file that did not open makes ok false,
    // and then nothing below touches the null handle.
    bool ok = file && gguf_write_to_file_ptr(m, file.get(), true);
    const std::size_t alignment = gguf_get_alignment(m);
    // The fixed seed gives the same weights for the same layer count on each run.
    moravel::fixtures::detail::NormalRng rng(7);
    std::vector<float> row;
    for (const Info& info : infos) {
        const std::int64_t cols = info.shape[0], rows = info.shape.size() > 1 ? info.shape[1] : 1;
        row.resize(static_cast<std::size_t>(cols));
        // Testing ok here stops the work at the first failed write, such as on a full disk.
        for (std::int64_t r = 0; r < rows && ok; ++r) {
            for (float& x : row) x = info.scale == 0.0f ? 0.0f : rng.next() * info.scale;
            ok = fwrite(row.data(), sizeof(float), row.size(), file.get()) == row.size();
        }
        static const char zeros[64] = {};
        // Each tensor has to start on a multiple of the alignment. A tensor of 40 bytes with
        // alignment 32 leaves 8 over and needs 24 zeros; the outer modulo turns a full 32 into 0
        // when nothing is left over.
        const std::size_t pad = (alignment - (cols * rows * 4) % alignment) % alignment;
        if (ok && pad > 0) ok = fwrite(zeros, 1, pad, file.get()) == pad;
    }
    // release comes first so that the unique_ptr does not close the file a second time. The result
    // of fclose counts because buffered bytes may fail only at this last flush, and it stands
    // before ok so that the file is closed after an earlier failure too.
    ok = file && fclose(file.release()) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// The exit status tells the calling script what happened: 0 for success, 1 for a file that could
// not be written, 2 for wrong arguments.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encode" && argc == 5)
        return encode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "gguf" && argc == 4) return writeGguf(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: sana_gemma2_encoder encode LAYERS TOKENS ITERATIONS | gguf PATH LAYERS\n");
    return 2;
}
