// The LTX-Video prompt encoder against llama.cpp's own llama-embedding on the same T5 encoder
// GGUF, prompt (128 tokens) and threads, in one run. The encoder loads the model on every call,
// so a call is timed whole (load, context, encode, free) against a whole llama-embedding run
// less the start of that program alone (its --version), since it prints no timings of its own.
// llama-embedding keeps its default context size: it aborts with a 128-token one, and an
// encoder's work does not depend on it. Its short per-row print goes to /dev/null.
// Model: MORAVEL_BENCH_T5_MODEL (a random T5 encoder of the real width, written by scripts/bench).
#include <benchmark/benchmark.h>
#include <llama.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "video/ltx_prompt_encoder.h"

namespace moravel::video {
namespace {

constexpr int threads = 4;

// 127 words of the bench model's vocabulary, so with the end token exactly 128 tokens.
std::string prompt() {
    std::string text;
    for (int i = 0; i < 127; ++i) text += std::string(i > 0 ? " " : "") + static_cast<char>('a' + i % 26);
    return text;
}

void quiet(ggml_log_level, const char*, void*) {}

// Milliseconds a llama-embedding command takes from start to exit.
double runMs(const std::string& arguments) {
    const std::string command =
        std::string(MORAVEL_LLAMA_BIN) + "/llama-embedding " + arguments + " >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) std::cerr << "llama-embedding failed: " << command << "\n";
    return ms;
}

std::string embeddingArguments(const std::string& model, const std::string& promptFile) {
    return "-m '" + model + "' -f '" + promptFile + "' -t " + std::to_string(threads) +
           " --pooling none --embd-normalize -1 -ngl 0 --no-warmup";
}

void BM_EncodeAgainstLlamaEmbedding(benchmark::State& state) {
    const char* model = std::getenv("MORAVEL_BENCH_T5_MODEL");
    const char* scratch = std::getenv("MORAVEL_BENCH_SCRATCH");
    if (model == nullptr || scratch == nullptr) {
        state.SkipWithError("MORAVEL_BENCH_T5_MODEL and MORAVEL_BENCH_SCRATCH are set by scripts/bench");
        return;
    }
    llama_log_set(quiet, nullptr);
    const std::string text = prompt();
    const std::string promptFile = std::string(scratch) + "/t5-prompt.txt";
    std::ofstream(promptFile) << text;

    // Warm: the file in the page cache, the library's one-time set-up done.
    auto output = LTXPromptEncoder::encode(text, std::nullopt, std::nullopt, model, threads, false);
    const std::string arguments = embeddingArguments(model, promptFile);
    runMs(arguments);
    runMs("--version");
    if (output.tokens != 128) {
        state.SkipWithError("the bench prompt is not 128 tokens");
        return;
    }

    double ours = 0, reference = 0, startup = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        output = LTXPromptEncoder::encode(text, std::nullopt, std::nullopt, model, threads, false);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(output.values.data());
        state.PauseTiming();
        const double whole = runMs(arguments);
        const double bare = runMs("--version");
        state.ResumeTiming();
        ours += ms;
        reference += whole - bare;
        startup += bare;
        ++runs;
    }
    state.counters["ours_ms"] = ours / runs;
    state.counters["ref_ms"] = reference / runs;
    state.counters["ref_start_ms"] = startup / runs;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_EncodeAgainstLlamaEmbedding)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moravel::video

BENCHMARK_MAIN();
