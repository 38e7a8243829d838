// Output parser throughput on a long reply with tool calls, fed whole and in token-sized
// pieces, and its share of a decode step: the parser reads every piece the engine decodes, so
// its cost per piece must vanish next to one decode step, measured here on the smallest model
// the host could load (any real model's step is far slower).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "llm/output_parser.h"

#if MORAVEL_HAVE_LLAMA
#include <llama.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_gguf.h"
#endif

namespace moravel::llm {
namespace {

using assistant::JSONValue;
using assistant::ToolDefinition;
using models::PromptFormat;

const std::vector<ToolDefinition>& offered() {
    static const std::vector<ToolDefinition> tools{{"weather.now", "", JSONValue::object(), {}},
                                                   {"calendar.search", "", JSONValue::object(), {}}};
    return tools;
}

// About 64 KiB: prose with stray "<", a thinking block, and four calls near the end.
std::string longReply(PromptFormat format) {
    const bool gemma = format == PromptFormat::gemma;
    std::string reply = gemma ? "<|channel>thought\nLet me plan the answer <b> first.<channel|>"
                              : "<think>Let me plan the answer <b> first.</think>";
    while (reply.size() < 64 * 1024) {
        reply +=
            "The forecast for Brno says 12 < 15 degrees tomorrow, with light wind and <em>no</em> rain. ";
    }
    for (int i = 0; i < 4; ++i) {
        reply += gemma ? "<|tool_call>call:calendar.search{query:<|\"|>dentist "
                         "appointment<|\"|>,limit:5}<tool_call|>"
                       : "<tool_call>\n{\"name\":\"calendar.search\",\"arguments\":{\"query\":\"dentist "
                         "appointment\",\"limit\":5}}\n</tool_call>\n";
    }
    return reply;
}

std::vector<std::string_view> pieces(const std::string& reply, std::size_t size) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < reply.size(); at += size)
        out.push_back(std::string_view(reply).substr(at, size));
    return out;
}

void parseReply(benchmark::State& state, PromptFormat format) {
    const std::string reply = longReply(format);
    const auto chunks = pieces(reply, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        OutputParser parser(format, offered());
        for (auto chunk : chunks) benchmark::DoNotOptimize(parser.consume(chunk));
        if (parser.calls().size() != 4 || !parser.finishedCleanly()) state.SkipWithError("reply misread");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

BENCHMARK_CAPTURE(parseReply, qwen, PromptFormat::qwen)->Arg(4)->Arg(1 << 20);
BENCHMARK_CAPTURE(parseReply, gemma, PromptFormat::gemma)->Arg(4)->Arg(1 << 20);

#if MORAVEL_HAVE_LLAMA
// Decodes one token per step on a tiny qwen2 model and parses one 4-byte piece per step, timed
// apart; "share" is the parser's time per piece over the decode step's time.
void parserShareOfDecodeStep(benchmark::State& state) {
    fixtures::quietLlamaLog();
    std::string folder = (std::filesystem::temp_directory_path() / "moravel-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const auto path = std::filesystem::path(folder) / "tiny.gguf";
    fixtures::writeTinyQwen2(path);
    llama_model_params modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(path.c_str(), modelParams);
    llama_context_params contextParams = llama_context_default_params();
    contextParams.n_ctx = 512;
    contextParams.n_threads = contextParams.n_threads_batch = 4;
    llama_context* context = llama_init_from_model(model, contextParams);
    llama_batch_ext* batch = llama_batch_ext_init(context);
    std::filesystem::remove_all(folder);
    if (!model || !context || !batch) {
        state.SkipWithError("tiny model did not load");
        return;
    }

    const std::string reply = longReply(PromptFormat::qwen);
    const auto chunks = pieces(reply, 4);
    OutputParser parser(PromptFormat::qwen, offered());
    std::size_t next = 0;
    llama_pos position = 0;
    double decodeSeconds = 0;
    double parseSeconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        if (position == 511) {
            llama_memory_clear(llama_get_memory(context), true);
            position = 0;
        }
        const auto start = Clock::now();
        llama_batch_ext_clear(batch);
        const int32_t index = llama_batch_ext_add_token(batch, 0, 'a');
        llama_batch_ext_set_pos(batch, index, &position);
        llama_batch_ext_set_output_logits(batch, index, true);
        if (llama_process(context, LLAMA_PROCESS_TYPE_DECODE, batch) != 0)
            state.SkipWithError("decode failed");
        ++position;
        const auto decoded = Clock::now();
        if (next == chunks.size()) {
            parser = OutputParser(PromptFormat::qwen, offered());
            next = 0;
        }
        benchmark::DoNotOptimize(parser.consume(chunks[next++]));
        const auto parsed = Clock::now();
        decodeSeconds += std::chrono::duration<double>(decoded - start).count();
        parseSeconds += std::chrono::duration<double>(parsed - decoded).count();
    }
    const double steps = static_cast<double>(state.iterations());
    state.counters["decode_us_per_step"] = decodeSeconds / steps * 1e6;
    state.counters["parse_us_per_piece"] = parseSeconds / steps * 1e6;
    state.counters["share"] = parseSeconds / decodeSeconds;
    llama_batch_ext_free(batch);
    llama_free(context);
    llama_model_free(model);
}

BENCHMARK(parserShareOfDecodeStep)->Iterations(5000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace moravel::llm
BENCHMARK_MAIN();
