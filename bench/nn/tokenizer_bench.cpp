// Throughput of the Qwen prompt tokenizer against llama.cpp's tokenizer on llama.cpp's Qwen2 test
// vocabulary and the same texts, in one run; prints the ratio of the two. Needs
// ggml-vocab-qwen2.gguf (MORAVEL_VOCAB_DIR or the llama.cpp prefix).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/qwen_prompt_tokenizer.h"
#include "qwen2_vocabulary.h"

namespace {

namespace testing = moravel::nn::testing;

// These four are filled by main before any benchmark runs and only read afterwards, so both
// tokenizers see the same texts.
std::unique_ptr<moravel::image::QwenPromptTokenizer> ours;
std::unique_ptr<testing::LlamaTokenizer> llama;
std::vector<std::string> texts;
std::int64_t textBytes = 0;

// Adding up the id counts gives one result that depends on every encode call, which the callers
// then keep alive with DoNotOptimize.
std::size_t encodeAllOurs() {
    std::size_t ids = 0;
    for (const auto& text : texts) ids += ours->encode(text).size();
    return ids;
}

std::size_t encodeAllLlama() {
    std::size_t ids = 0;
    for (const auto& text : texts) ids += llama->tokenize(text).size();
    return ids;
}

void BM_qwenPromptTokenizer(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeAllOurs());
    // One iteration is a pass over all texts, so iterations times textBytes yields bytes a second
    // for both tokenizers on the same scale.
    state.SetBytesProcessed(state.iterations() * textBytes);
}

void BM_llamaTokenize(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeAllLlama());
    state.SetBytesProcessed(state.iterations() * textBytes);
}

BENCHMARK(BM_qwenPromptTokenizer)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_llamaTokenize)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Seconds per pass, rounds of both taken alternately so that load on the machine hits both.
std::pair<double, double> alternatePasses(int rounds) {
    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0, llamaSeconds = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(encodeAllOurs());
        oursSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        // The clock is restarted so that the first tokenizer's pass is not charged to the second.
        start = Clock::now();
        benchmark::DoNotOptimize(encodeAllLlama());
        llamaSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return {oursSeconds / rounds, llamaSeconds / rounds};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Without the vocabulary there is nothing to compare, so the program ends with success before
    // it creates any file.
    const auto gguf = testing::findQwen2Vocabulary();
    if (!gguf) {
        std::printf("skipped: ggml-vocab-qwen2.gguf not found (MORAVEL_VOCAB_DIR or the llama.cpp prefix)\n");
        return 0;
    }
    const char* scratch = std::getenv("MORAVEL_BENCH_SCRATCH");
    const auto folder = std::filesystem::path(scratch ? scratch : "/tmp") / "qwen2-tokenizer-bench";
    // The folder must be written before the tokenizer below is built from it, with the same
    // vocabulary that llama.cpp loads directly.
    testing::writeTokenizerFolder(*gguf, folder);
    ours = std::make_unique<moravel::image::QwenPromptTokenizer>(folder);
    llama = std::make_unique<testing::LlamaTokenizer>(*gguf);
    // The folder goes before the first encode, so the tokenizer has to have read all it needs in
    // its constructor. Loading lazily would break here.
    std::filesystem::remove_all(folder);

    // Prompt-sized texts: llama.cpp's test texts and picture prompts in several scripts.
    texts = testing::vocabularyTestTexts(*gguf);
    for (const char* prompt : {
             "A watercolour fox sleeping under a pine tree in fresh snow, soft morning light, 35mm photo",
             "Ein Leuchtturm bei Sturm, Öl auf Leinwand, dramatische Wolken und Gischt über den Klippen",
             "東京の夜の街並み、ネオンサイン、雨に濡れた路面、映画のようなシネマティックな構図",
             "Портрет старого рыбака в свитере, резкий свет, чёрно-белая фотография, 1960-е годы",
             "logo for a coffee shop called \"Moravel\" ☕️ minimal, flat, 2 colours #3a2f2f and #f5e6c8",
         })
        texts.emplace_back(prompt);
    // Counted after the last text is added. size() gives UTF-8 bytes, not characters, so the
    // Japanese and Cyrillic prompts weigh more than their length suggests.
    for (const auto& text : texts) textBytes += static_cast<std::int64_t>(text.size());

    benchmark::RunSpecifiedBenchmarks();
    // The ratio comes from these 200 alternating rounds, not from the table above, whose two
    // benchmarks run one after the other.
    const auto [oursSeconds, llamaSeconds] = alternatePasses(200);
    // Both sides handle the same bytes, so the throughput ratio is the inverse ratio of the times:
    // 2 ms for ours against 3 ms for llama.cpp prints 1.500.
    std::printf("QwenPromptTokenizer / llama_tokenize throughput: %.3f (%zu texts, %lld bytes a pass)\n",
                llamaSeconds / oursSeconds, texts.size(), static_cast<long long>(textBytes));
    benchmark::Shutdown();
    return 0;
}
