// The Lance Qwen2 tokenizer on llama.cpp's Qwen2 test vocabulary: creation from the full
// tokenizer.json, and encoding throughput against llama.cpp's tokenizer on the same vocabulary
// and texts, measured in one run (rounds of both taken alternately). Prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lance/qwen_tokenizer.h"
#include "qwen2_reference.h"

namespace {

namespace testing = moravel::lance::testing;
using moravel::lance::QwenTokenizer;
using Clock = std::chrono::steady_clock;

// Benchmark functions receive nothing but their state, so their inputs live in these globals. Main
// must fill them before RunSpecifiedBenchmarks, as the two pointers are null until then.
std::filesystem::path tokenizerFile;
std::unique_ptr<QwenTokenizer> ours;
std::unique_ptr<testing::LlamaTokenizer> llama;
std::vector<std::string> texts;
std::int64_t textBytes = 0;

// Returns the id count so that callers can hand it to DoNotOptimize and keep the work from being
// dropped.
std::size_t encodeAllOurs() {
    std::size_t ids = 0;
    for (const auto& text : texts) ids += ours->encode(text).size();
    return ids;
}

std::size_t encodeAllLlama() {
    std::size_t ids = 0;
    for (const auto& text : texts) ids += llama->tokenize(text, true).size();
    return ids;
}

// Each iteration covers reading the file, building the tokenizer and destroying it.
void BM_createFromTokenizerJSON(benchmark::State& state) {
    for (auto _ : state) {
        QwenTokenizer t(tokenizerFile);
        benchmark::DoNotOptimize(t.vocab.size());
    }
}

// Nothing resets the cache here, so passes after the first find the words that earlier ones left.
void BM_encodeWarmCache(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeAllOurs());
    // Set after the loop, when the iteration count is final; one iteration encodes textBytes
    // bytes.
    state.SetBytesProcessed(state.iterations() * textBytes);
}

void BM_encodeEmptyCache(benchmark::State& state) {
    for (auto _ : state) {
        // The replacement is inside the timed loop, so its cost counts. The cache is empty only at
        // the start of a pass: words that recur in later texts can still be found in it.
        ours->cache = std::make_shared<moravel::lance::WordCache>();
        benchmark::DoNotOptimize(encodeAllOurs());
    }
    state.SetBytesProcessed(state.iterations() * textBytes);
}

void BM_llamaTokenize(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeAllLlama());
    state.SetBytesProcessed(state.iterations() * textBytes);
}

// Creation runs a fixed 10 iterations, while the encoding benchmarks repeat for at least a second.
BENCHMARK(BM_createFromTokenizerJSON)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_encodeWarmCache)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_encodeEmptyCache)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_llamaTokenize)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, and needs at least one value. For an even count it takes the upper middle:
// index 100 of 200 rounds, index 3 of 7.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so it must come before the benchmarks run.
    benchmark::Initialize(&argc, argv);
    const auto gguf = testing::findQwen2Vocabulary();
    // A missing vocabulary counts as a skip with exit code 0, before any scratch folder is made.
    if (!gguf) {
        std::printf("skipped: ggml-vocab-qwen2.gguf not found (MORAVEL_VOCAB_DIR or the llama.cpp prefix)\n");
        return 0;
    }
    const char* scratch = std::getenv("MORAVEL_BENCH_SCRATCH");
    const auto folder = std::filesystem::path(scratch ? scratch : "/tmp") / "lance-qwen2-tokenizer-bench";
    std::filesystem::create_directories(folder);
    tokenizerFile = folder / "tokenizer.json";
    // The file has to exist before ours is built from it. Both tokenizers thus come from the same
    // GGUF, which the comparison depends on.
    testing::writeQwen2TokenizerJSON(*gguf, tokenizerFile);
    ours = std::make_unique<QwenTokenizer>(tokenizerFile);
    llama = std::make_unique<testing::LlamaTokenizer>(*gguf);

    // Prompt-sized texts: llama.cpp's test texts and picture prompts in several scripts, each
    // also wrapped in the chat markers that Lance prompts carry.
    texts = testing::vocabularyTestTexts(*gguf);
    // Each of the five prompts goes in twice, bare and wrapped, adding ten texts.
    for (const char* prompt : {
             "A watercolour fox sleeping under a pine tree in fresh snow, soft morning light, 35mm photo",
             "Ein Leuchtturm bei Sturm, Öl auf Leinwand, dramatische Wolken und Gischt über den Klippen",
             "東京の夜の街並み、ネオンサイン、雨に濡れた路面、映画のようなシネマティックな構図",
             "Портрет старого рыбака в свитере, резкий свет, чёрно-белая фотография, 1960-е годы",
             "logo for a coffee shop called \"Moravel\" ☕️ minimal, flat, 2 colours #3a2f2f and #f5e6c8",
         }) {
        texts.emplace_back(prompt);
        texts.push_back(
            std::string("<|im_start|>system\nDescribe the image by detailing the color, shape, size, "
                        "texture, quantity, text, spatial relationships of the objects and "
                        "background:<|im_end|>\n<|im_start|>user\n") +
            prompt + "<|im_end|>\n<|im_start|>assistant\n");
    }
    // Summed once the list is complete; size() counts UTF-8 bytes, so a Japanese character adds
    // three.
    for (const auto& text : texts) textBytes += static_cast<std::int64_t>(text.size());

    // A filter on the command line narrows only these benchmarks; the comparisons below run
    // regardless.
    benchmark::RunSpecifiedBenchmarks();

    // Creation: ours from tokenizer.json against llama.cpp's vocabulary-only load of the GGUF.
    std::vector<double> create, llamaLoad;
    for (int i = 0; i < 7; ++i) {
        // The inner braces destroy each tokenizer before the clock is read, so both samples
        // include freeing it.
        auto start = Clock::now();
        { QwenTokenizer t(tokenizerFile); }
        create.push_back(seconds(start));
        start = Clock::now();
        { testing::LlamaTokenizer l(*gguf); }
        llamaLoad.push_back(seconds(start));
    }
    std::printf(
        "QwenTokenizer creation from tokenizer.json: %.1f ms (median of 7); llama.cpp vocabulary load: "
        "%.1f ms; ratio llama/ours %.3f\n",
        median(create) * 1e3, median(llamaLoad) * 1e3, median(llamaLoad) / median(create));

    // Encoding, rounds alternated so that load on the machine hits both alike.
    const auto passes = [&](bool emptyCache, int rounds) {
        std::vector<double> oursSeconds, llamaSeconds;
        for (int i = 0; i < rounds; ++i) {
            // Replaced before the clock starts, so unlike in BM_encodeEmptyCache the new cache's
            // allocation is not timed.
            if (emptyCache) ours->cache = std::make_shared<moravel::lance::WordCache>();
            auto start = Clock::now();
            benchmark::DoNotOptimize(encodeAllOurs());
            oursSeconds.push_back(seconds(start));
            start = Clock::now();
            benchmark::DoNotOptimize(encodeAllLlama());
            llamaSeconds.push_back(seconds(start));
        }
        // Both sides encode the same bytes, so the inverse ratio of times is the ratio of
        // throughputs: 3 ms for llama.cpp against 2 ms here gives 1.5, and above 1 means ours is
        // faster.
        return median(llamaSeconds) / median(oursSeconds);
    };
    // Needed even after the benchmarks, since a filter may have skipped those that fill the cache.
    encodeAllOurs();  // warm
    const double warm = passes(false, 200);
    // Runs after the warm rounds because it throws the filled cache away.
    const double cold = passes(true, 200);
    std::printf(
        "QwenTokenizer.encode / llama_tokenize throughput: %.3f with the word cache warm, %.3f with it "
        "empty (%zu texts, %lld bytes a pass)\n",
        warm, cold, texts.size(), static_cast<long long>(textBytes));
    // Reached only once the last tokenizer has been created from the file.
    std::filesystem::remove_all(folder);
    benchmark::Shutdown();
    return 0;
}
