// The reply engine's reuse of earlier work on real weights, each figure a ratio taken in one
// run on the same model and threads with the standard profile:
// - time to first token of a 4,096-token conversation restored from its checkpoint against
//   the same conversation prefilled cold, checking that both replies are the same text;
// - decode tokens per second with n-gram drafting (4 and 8 drafts a step) against without, on
//   a reply that repeats a long passage of its prompt, with the acceptance rate and the
//   same-text check;
// - greedy parity: the engine's reply against llama-completion's on the same prompt.
// Models: MORAVEL_BENCH_MODEL (the real Gemma model) and MORAVEL_BENCH_QWEN_MODEL (the
// Qwen-shape model, measured with a vision projector loaded beside it), set by scripts/bench.
#include <benchmark/benchmark.h>
#include <gguf.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/tiny_gguf.h"
#include "llm/kv_checkpoint_store.h"
#include "llm/llm_engine.h"
#include "llm/prompt_rendering.h"
#include "platform/uuid.h"

namespace moravel::llm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using assistant::InferenceRequest;
using assistant::MessageRole;

constexpr std::int64_t conversationTokens = 4096;
constexpr std::int64_t contextSize = 8192;

void quiet(ggml_log_level, const char*, void*) {}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

PromptDialects plainDialects() {
    PromptDialects d;
    d.messages = [](const InferenceRequest& request, models::PromptFormat) {
        std::vector<ChatTemplateMessage> out;
        if (!request.system.empty()) out.push_back({"system", request.system});
        for (const auto& m : request.messages) out.push_back({std::string(assistant::rawValue(m.role)), m.content});
        return out;
    };
    d.renderGemma = [](auto&&...) -> std::string { throw std::logic_error("no gemma4 model in this benchmark"); };
    return d;
}

assistant::ModelMessage message(MessageRole role, std::string content) {
    assistant::ModelMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

InferenceRequest greedy(std::string system, std::int64_t budget) {
    InferenceRequest r;
    r.system = std::move(system);
    r.settings = assistant::GenerationSettings::standard();
    r.settings.contextSize = contextSize;
    r.settings.maximumOutputTokens = budget;
    r.settings.temperature = 0;
    r.settings.topK = 1;
    r.settings.seed = 1;
    return r;
}

// Plain English-like sentences from a fixed word list.
std::string prose(std::mt19937& rng, int words) {
    static const char* list[] = {"the",    "garden", "river",  "morning", "quiet",  "light",   "over",
                                 "under",  "small",  "house",  "walked",  "along",  "bright",  "window",
                                 "letter", "friend", "market", "evening", "slowly", "summer",  "bread",
                                 "table",  "open",   "road",   "hill",    "cold",   "warm",    "stone",
                                 "bridge", "paper",  "music",  "green",   "long",   "station", "kept"};
    std::string s;
    for (int i = 0; i < words; ++i) {
        s += list[rng() % std::size(list)];
        s += i % 12 == 11 ? ". " : " ";
    }
    return s;
}

// A conversation of turns of prose whose prompt holds at least `tokens` tokens.
InferenceRequest conversation(LLMEngine& engine, std::int64_t tokens) {
    std::mt19937 rng(17);
    InferenceRequest r = greedy("You are a helpful assistant.", 16);
    while (true) {
        r.messages.push_back(message(MessageRole::user, prose(rng, 60) + "What do you think?"));
        if (static_cast<std::int64_t>(engine.countPromptTokens(r, true).size()) >= tokens) return r;
        r.messages.push_back(message(MessageRole::assistant, prose(rng, 60)));
    }
}

struct Run {
    std::string text;
    double firstPieceSeconds = 0;  // from the call to the first piece, checkpoint restore included
    assistant::GenerationMetrics metrics;
};

Run respond(LLMEngine& engine, const InferenceRequest& r) {
    Run run;
    const auto start = Clock::now();
    bool first = true;
    run.metrics = engine.respond(r, false, [&](std::string_view piece) {
        if (std::exchange(first, false)) run.firstPieceSeconds = secondsSince(start);
        run.text += piece;
    });
    if (first) run.firstPieceSeconds = secondsSince(start);
    return run;
}

struct Model {
    std::string name;
    fs::path file;
    fs::path projector;  // loaded beside the chat model when set
    std::unique_ptr<LLMEngine> engine;
    std::shared_ptr<KVCheckpointStore> store;
};

std::unique_ptr<LLMEngine> makeEngine(const Model& m, SpeculationMode speculation, std::int64_t draftTokens = 4) {
    InferenceProfile p = InferenceProfile::standard();
    p.speculation = speculation;
    p.draftTokens = draftTokens;
    auto e = std::make_unique<LLMEngine>(std::make_shared<LongJobPauseGate>(), plainDialects(), p);
    e->load({m.file, {}}, contextSize);
    return e;
}

// Cold: a conversation the store has never seen, from an empty cache. Restored: after another
// conversation has taken the context, the same request returns to its checkpoint.
void restore(benchmark::State& state, Model* m) {
    auto& e = *m->engine;
    InferenceRequest talk = conversation(e, conversationTokens);
    InferenceRequest away = greedy("You are a helpful assistant.", 4);
    away.messages.push_back(message(MessageRole::user, "Hello."));

    // The projector stays loaded for the whole measurement, as when a photo look is near.
    mtmd_context* projector = nullptr;
    std::shared_ptr<const LlamaModel> projectorWeights;
    if (!m->projector.empty()) {
        projectorWeights = LlamaModel::load(m->file, std::make_shared<InferenceCancellation>());
        mtmd_context_params params = mtmd_context_params_default();
        params.use_gpu = false;
        params.print_timings = false;
        params.warmup = false;
        projector = mtmd_init_from_file(m->projector.c_str(), projectorWeights->model(), params);
        if (projector == nullptr) {
            state.SkipWithError("the projector did not load");
            return;
        }
    }

    double cold = 0, warm = 0;
    std::int64_t same = 0, restored = 0, reusedWarm = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The conversation so far, then its next question after the phone has been away.
        talk.conversationID = platform::UUID::random();
        const Run first = respond(e, talk);
        InferenceRequest next = talk;
        next.messages.push_back(message(MessageRole::assistant, first.text));
        next.messages.push_back(message(MessageRole::user, "And what happened next?"));
        auto other = away;
        other.conversationID = platform::UUID::random();
        respond(e, other);
        const Run w = respond(e, next);
        restored += e.statistics().conversationCheckpointRestored ? 1 : 0;
        // Cold: the same request as a conversation the store has never seen.
        auto fresh = next;
        fresh.conversationID = platform::UUID::random();
        const Run c = respond(e, fresh);
        state.ResumeTiming();
        state.SetIterationTime(w.firstPieceSeconds);
        cold += c.firstPieceSeconds;
        warm += w.firstPieceSeconds;
        same += c.text == w.text ? 1 : 0;
        reusedWarm += w.metrics.reusedPromptTokens;
        if (c.text != w.text) std::cerr << m->name << ": restored reply differs\n";
    }
    if (projector != nullptr) mtmd_free(projector);
    const double n = static_cast<double>(state.iterations());
    state.counters["prompt tokens"] = static_cast<double>(e.countPromptTokens(talk, true).size());
    state.counters["cold ttft ms"] = cold / n * 1e3;
    state.counters["restored ttft ms"] = warm / n * 1e3;
    state.counters["cold / restored"] = warm > 0 ? cold / warm : 0;
    state.counters["restored share"] = static_cast<double>(restored) / n;
    state.counters["reused tokens"] = static_cast<double>(reusedWarm) / n;
    state.counters["same reply"] = static_cast<double>(same) / n;
}

// A reply that copies a long passage of its prompt, with and without drafting.
void drafting(benchmark::State& state, Model* m, std::int64_t draftTokens) {
    std::mt19937 rng(5);
    InferenceRequest r = greedy("You repeat text exactly.", 384);
    const std::string passage = prose(rng, 300);
    r.messages.push_back(message(MessageRole::user, "Repeat this text exactly:\n\n" + passage));
    r.messages.push_back(message(MessageRole::assistant, passage));
    r.messages.push_back(message(MessageRole::user, "Once more, exactly the same text."));
    auto plain = makeEngine(*m, SpeculationMode::off);
    auto guessing = makeEngine(*m, SpeculationMode::ngram, draftTokens);
    double plainRate = 0, draftRate = 0;
    std::int64_t drafted = 0, accepted = 0, same = 0;
    for (auto _ : state) {
        // Each reply starts from its prompt in the cache: only decoding is compared.
        const Run p = respond(*plain, r);
        const Run d = respond(*guessing, r);
        state.SetIterationTime(d.metrics.generationSeconds);
        plainRate += static_cast<double>(p.metrics.generatedTokens) / p.metrics.generationSeconds;
        draftRate += static_cast<double>(d.metrics.generatedTokens) / d.metrics.generationSeconds;
        drafted += guessing->statistics().speculativeDrafted;
        accepted += guessing->statistics().speculativeAccepted;
        same += p.text == d.text ? 1 : 0;
        if (p.text != d.text) {
            std::size_t at = 0;
            while (at < p.text.size() && at < d.text.size() && p.text[at] == d.text[at]) ++at;
            std::cerr << m->name << ": drafted reply differs from byte " << at << " of " << p.text.size() << "\n";
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain tok/s"] = plainRate / n;
    state.counters["drafting tok/s"] = draftRate / n;
    state.counters["drafting / plain"] = plainRate > 0 ? draftRate / plainRate : 0;
    state.counters["acceptance"] = drafted > 0 ? static_cast<double>(accepted) / static_cast<double>(drafted) : 0;
    state.counters["same reply"] = same / n;
}

// The engine's greedy reply against llama-completion's for the prompt text the engine renders.
void parity(benchmark::State& state, Model* m) {
    auto e = makeEngine(*m, SpeculationMode::off);
    InferenceRequest r = greedy("You are a helpful assistant.", 64);
    r.messages.push_back(message(MessageRole::user, "Write a short story about a lighthouse keeper."));
    std::string ours, theirs;
    for (auto _ : state) {
        ours = respond(*e, r).text;
        const LlamaResources resources(LlamaModel::load(m->file, std::make_shared<InferenceCancellation>()),
                                       [] {
                                           InferenceProfile p = InferenceProfile::standard();
                                           p.contextSize = 512;
                                           return p;
                                       }(),
                                       std::make_shared<InferenceCancellation>());
        const std::string prompt = renderPrompt(r, resources, true, plainDialects()).text;
        const fs::path file = fs::path(std::getenv("MORAVEL_BENCH_SCRATCH") ? std::getenv("MORAVEL_BENCH_SCRATCH")
                                                                              : fs::temp_directory_path()) /
                              "parity-prompt.txt";
        // The tool drops a prompt file's final line feed: one more keeps the prompt's own.
        const std::string text = prompt + "\n";
        std::FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        const std::string command = std::string(MORAVEL_LLAMA_BIN) + "/llama-completion -m '" + m->file.string() +
                                    "' -f '" + file.string() +
                                    "' -n 64 --temp 0 --top-k 1 -s 1 -c 8192 -ctk q8_0 -ctv q8_0 -fa on "
                                    "--no-display-prompt --simple-io --no-warmup -no-cnv -ngl 0 2>/dev/null";
        std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
        theirs.clear();
        char buffer[4096];
        while (pipe)
            if (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
                theirs.append(buffer, n);
            } else {
                break;
            }
    }
    std::size_t common = 0;
    while (common < ours.size() && common < theirs.size() && ours[common] == theirs[common]) ++common;
    state.counters["reply bytes"] = static_cast<double>(ours.size());
    state.counters["matching bytes"] = static_cast<double>(common);
    state.counters["parity"] = !ours.empty() && theirs.compare(0, ours.size(), ours) == 0 ? 1 : 0;
    if (theirs.compare(0, ours.size(), ours) != 0)
        std::cerr << m->name << ": engine\n" << ours << "\nllama-completion\n" << theirs << "\n";
}

// The real model's file carries no chat template, which the host needs for a chat model: a
// copy in the scratch folder gets the Gemma turn template that llama.cpp knows.
fs::path withGemmaTemplate(const fs::path& model, const fs::path& scratch) {
    const fs::path out = scratch / (model.stem().string() + "-chat.gguf");
    gguf_context* file = gguf_init_from_file(model.c_str(), {true, nullptr});
    if (file == nullptr) throw std::runtime_error("cannot read " + model.string());
    const std::size_t dataOffset = gguf_get_data_offset(file);
    gguf_set_val_str(file, "tokenizer.chat_template",
                     "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
                     "{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}"
                     "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}");
    // The new header (padded to the alignment), then the tensor data as the original holds it.
    const bool written = gguf_write_to_file(file, out.c_str(), true);
    gguf_free(file);
    if (!written) throw std::runtime_error("cannot write " + out.string());
    std::ifstream in(model, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(dataOffset));
    std::ofstream(out, std::ios::binary | std::ios::app) << in.rdbuf();
    return out;
}

}  // namespace
}  // namespace moravel::llm

int main(int argc, char** argv) {
    using namespace moravel::llm;
    namespace fs = std::filesystem;
    llama_log_set(quiet, nullptr);
    mtmd_helper_log_set(quiet, nullptr);
    benchmark::Initialize(&argc, argv);
    const char* scratchVariable = std::getenv("MORAVEL_BENCH_SCRATCH");
    const fs::path scratch = scratchVariable ? fs::path(scratchVariable) : fs::temp_directory_path() / "reply-reuse";
    std::map<std::string, Model> models;
    for (const char* variable : {"MORAVEL_BENCH_MODEL", "MORAVEL_BENCH_QWEN_MODEL"}) {
        const char* path = std::getenv(variable);
        if (path == nullptr || !fs::exists(path)) {
            std::cerr << variable << " is not set: run scripts/bench\n";
            continue;
        }
        const bool real = std::string(variable) == "MORAVEL_BENCH_MODEL";
        Model& m = models[variable];
        m.file = real ? withGemmaTemplate(path, scratch) : fs::path(path);
        m.name = m.file.stem().string();
        if (!real) {
            m.projector = scratch / "qwen-shape-projector.gguf";
            moravel::fixtures::writeTinyMlpProjector(m.projector, 896);
        }
        // The host's own store limits, in a scratch folder.
        m.store = std::make_shared<KVCheckpointStore>(KVCheckpointStore::Configuration{
            scratch / "KVCheckpoints" / m.name, 4ull << 30, 512ull << 20, 48, 1ll << 30});
        m.engine = makeEngine(m, SpeculationMode::off);
        m.engine->attachCheckpointStore(m.store);
        benchmark::RegisterBenchmark(("restore/" + m.name + (real ? "" : "+projector")).c_str(), restore, &m)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        if (real) {
            // The standard profile's four drafts a step, and the most a profile allows.
            for (const std::int64_t draftTokens : {4, 8}) {
                benchmark::RegisterBenchmark(
                    ("drafting/" + m.name + "/" + std::to_string(draftTokens) + " drafts").c_str(),
                    [&m, draftTokens](benchmark::State& state) { drafting(state, &m, draftTokens); })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
            }
            benchmark::RegisterBenchmark(("parity/" + m.name).c_str(), parity, &m)->Iterations(1);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
