// The engine layer against llama.cpp on real weights, measured in one run on the same model
// file and threads with the standard profile (q8_0 cache, flash attention): prefill and
// decode tokens per second against llama-bench, and the cost per token of the 64-candidate
// shortlist against llama.cpp's full sampler chain with a tool-call grammar.
// Models: MORAVEL_BENCH_MODEL (the real Gemma model) and MORAVEL_BENCH_QWEN_MODEL (the
// Qwen-shape model), both set by scripts/bench.
#include <benchmark/benchmark.h>
#include <llama.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "assistant/tool_call_grammar.h"
#include "llm/llama_backend.h"

namespace moravel::llm {
namespace {

constexpr int promptTokens = 512;
constexpr int generatedTokens = 128;

void quiet(ggml_log_level, const char*, void*) {}

struct Reference {
    double prefill = 0;  // tokens per second, llama-bench pp512
    double decode = 0;   // llama-bench tg128
};

// llama-bench on the same file, threads, cache type, flash attention and batch sizes.
Reference runLlamaBench(const std::string& model, int threads) {
    const InferenceProfile& p = InferenceProfile::standard();
    const std::string command = std::string(MORAVEL_LLAMA_BIN) + "/llama-bench -m '" + model + "' -t " +
                                std::to_string(threads) + " -ctk q8_0 -ctv q8_0 -fa on -b " +
                                std::to_string(p.batchSize) + " -ub " + std::to_string(p.microBatchSize) +
                                " -p " + std::to_string(promptTokens) + " -n " +
                                std::to_string(generatedTokens) + " -r 3 -o json 2>/dev/null";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    Reference r;
    try {
        for (const auto& test : nlohmann::json::parse(output)) {
            if (test.at("n_gen").get<int>() == 0) r.prefill = test.at("avg_ts").get<double>();
            if (test.at("n_prompt").get<int>() == 0) r.decode = test.at("avg_ts").get<double>();
        }
    } catch (const std::exception& e) {
        std::cerr << "llama-bench gave no figures for " << model << ": " << e.what() << "\n";
    }
    return r;
}

struct Model {
    std::string name;
    std::shared_ptr<InferenceCancellation> cancellation = std::make_shared<InferenceCancellation>();
    std::shared_ptr<const LlamaModel> weights;
    std::unique_ptr<LlamaResources> resources;
    Reference reference;
};

std::map<std::string, Model>& models() {
    static std::map<std::string, Model> all;
    return all;
}

std::vector<Token> randomTokens(const LlamaResources& r, int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Token> out(static_cast<std::size_t>(n));
    for (Token& t : out) t = static_cast<Token>(rng() % static_cast<std::uint32_t>(r.vocabularySize()));
    return out;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double tokens, double seconds, double reference) {
    const double rate = seconds > 0 ? tokens / seconds : 0;
    state.counters["tok/s"] = rate;
    state.counters["llama-bench tok/s"] = reference;
    state.counters["vs llama-bench"] = reference > 0 ? rate / reference : 0;
}

void prefill(benchmark::State& state, Model* m) {
    LlamaResources& r = *m->resources;
    const auto tokens = randomTokens(r, promptTokens, 1);
    const std::size_t step = static_cast<std::size_t>(r.batchCapacity());
    double total = 0;
    for (auto _ : state) {
        r.clearCache();
        const auto start = Clock::now();
        for (std::size_t at = 0; at < tokens.size(); at += step) {
            const std::size_t n = std::min(step, tokens.size() - at);
            r.decode(std::span(tokens).subspan(at, n), false, at + n == tokens.size());
        }
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    report(state, static_cast<double>(promptTokens) * static_cast<double>(state.iterations()), total,
           m->reference.prefill);
}

// One token at a time, each sampled through the shortlist, as the reply loop runs.
void decode(benchmark::State& state, Model* m) {
    LlamaResources& r = *m->resources;
    r.buildSampler(assistant::GenerationSettings::standard(), {}, false);
    DecodeProfile counters;
    Token next = randomTokens(r, 1, 2).front();
    double total = 0;
    for (auto _ : state) {
        r.clearCache();
        const auto start = Clock::now();
        for (int i = 0; i < generatedTokens; ++i) {
            r.decode({&next, 1}, false, true);
            next = r.sampleToken(-1, counters);
        }
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    report(state, static_cast<double>(generatedTokens) * static_cast<double>(state.iterations()), total,
           m->reference.decode);
}

assistant::ToolDefinition benchTool() {
    assistant::ToolDefinition tool;
    tool.name = "notes.add";
    tool.description = "Adds a note.";
    tool.parameters = assistant::JSONValue::parse(
        R"({"type":"object","additionalProperties":false,"required":["text"],
            "properties":{"text":{"type":"string"},"pinned":{"type":"boolean"}}})");
    return tool;
}

// A real logit row of the model; each iteration samples the first token of a forced call.
std::vector<float> realRow(LlamaResources& r) {
    r.clearCache();
    const auto tokens = randomTokens(r, 32, 3);
    r.decode(tokens, false, true);
    const float* row = llama_get_logits_ith(r.context(), -1);
    return {row, row + r.vocabularySize()};
}

// One token with a tool offered, through the shortlist (the iteration time) and through
// llama.cpp's full chain over the whole vocabulary, alternately on the same row. Argument 0:
// a reply token while the lazy grammar waits for a call (the usual step); 1: the first token
// of a forced call, which the row's best candidates cannot open (the fallback).
void sampling(benchmark::State& state, Model* m) {
    const bool forced = state.range(0) == 1;
    LlamaResources& r = *m->resources;
    const auto row = realRow(r);
    assistant::GenerationSettings settings = assistant::GenerationSettings::standard();
    settings.seed = 7;
    const auto grammar = assistant::toolCallGrammar({benchTool()}, false);
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    const char* pattern = "[\\s\\S]*?(<tool_call>)";
    llama_sampler_chain_add(
        chain, forced ? llama_sampler_init_grammar(m->weights->vocab(), grammar->c_str(), "call")
                      : llama_sampler_init_grammar_lazy_patterns(m->weights->vocab(), grammar->c_str(),
                                                                 "root", &pattern, 1, nullptr, 0));
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(settings.topK));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(settings.topP, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(settings.temperature));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(*settings.seed));
    std::vector<llama_token_data> all(row.size());
    DecodeProfile counters;
    double ours = 0, full = 0;
    for (auto _ : state) {
        r.buildSampler(settings, {benchTool()}, forced);  // a reset: the grammar starts again
        auto start = Clock::now();
        benchmark::DoNotOptimize(r.sampleLogits(row.data(), counters));
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        ours += seconds;

        llama_sampler_reset(chain);
        start = Clock::now();
        for (std::size_t t = 0; t < row.size(); ++t) all[t] = {static_cast<Token>(t), row[t], 0.0f};
        llama_token_data_array array{all.data(), all.size(), -1, false};
        llama_sampler_apply(chain, &array);
        llama_sampler_accept(chain, array.data[array.selected].id);
        full += secondsSince(start);
    }
    llama_sampler_free(chain);
    const double n = static_cast<double>(state.iterations());
    state.counters["shortlist us"] = ours / n * 1e6;
    state.counters["full chain us"] = full / n * 1e6;
    state.counters["full chain / shortlist"] = ours > 0 ? full / ours : 0;
    state.counters["full-vocabulary share"] =
        static_cast<double>(counters.fullVocabularySamples) / static_cast<double>(counters.samples);
}

}  // namespace
}  // namespace moravel::llm

int main(int argc, char** argv) {
    using namespace moravel::llm;
    llama_log_set(quiet, nullptr);
    benchmark::Initialize(&argc, argv);
    const int threads = inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN));
    for (const char* variable : {"MORAVEL_BENCH_MODEL", "MORAVEL_BENCH_QWEN_MODEL"}) {
        const char* path = std::getenv(variable);
        if (path == nullptr || !std::filesystem::exists(path)) {
            std::cerr << variable << " is not set: run scripts/bench\n";
            continue;
        }
        Model& m = models()[path];
        m.name = std::filesystem::path(path).stem().string();
        m.weights = LlamaModel::load(path, m.cancellation);
        m.resources =
            std::make_unique<LlamaResources>(m.weights, InferenceProfile::standard(), m.cancellation);
        m.reference = runLlamaBench(path, threads);
        benchmark::RegisterBenchmark(("prefill/" + m.name).c_str(), prefill, &m)
            ->UseManualTime()
            ->MinTime(1.0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decode/" + m.name).c_str(), decode, &m)
            ->UseManualTime()
            ->MinTime(1.0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("sampling/" + m.name).c_str(), sampling, &m)
            ->ArgName("forced")
            ->Arg(0)
            ->Arg(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
