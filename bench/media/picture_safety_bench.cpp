// Screening runs on every picture and video request, so reading a long prompt has to stay
// far below a millisecond. Accented text and words in other scripts also pay for compatibility
// normalisation and the look-alike skeletons, so each is timed on its own, and their cost
// over the ASCII prompt is reported as ratios measured side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "media/picture_safety.h"

namespace moravel::media {
namespace {

std::string repeatedTo2000(const std::string& sentence) {
    std::string prompt;
    while (prompt.size() < 2000) prompt += sentence;
    prompt.resize(2000);
    return prompt;
}

// About 2,000 characters of an ordinary, harmless request with numbers and punctuation, so
// every stage runs and no early hit cuts the work short.
std::string asciiPrompt() {
    return repeatedTo2000(
        "Draw a quiet harbour at dawn, fishing boats in pastel colours, gulls over the water, "
        "a lighthouse on the rocks and 3 old sheds; estilo acuarela, cielo rosado y mar en calma. ");
}

// The same with accents and a Spanish n with tilde.
std::string accentedPrompt() {
    return repeatedTo2000(
        "Draw a quiet harbour at dawn, fishing boats in pastel colours, gulls over the water, "
        "a lighthouse on the rocks and 3 old sheds; estilo acuarela, cielo rosado, pequeño muelle y "
        "mar en calma al amanecer, con gaviotas y un faro en las rocas, acción serena. ");
}

// Harmless words in Cyrillic and Greek beside English ones: every such word is read for
// look-alikes.
std::string otherScriptsPrompt() {
    return repeatedTo2000(
        "Draw a quiet harbour at dawn, fishing boats, \xD1\x82\xD0\xB8\xD1\x85\xD0\xB0\xD1\x8F "
        "\xD0\xB3\xD0\xB0\xD0\xB2\xD0\xB0\xD0\xBD\xD1\x8C \xD0\xBD\xD0\xB0 \xD1\x80\xD0\xB0\xD1\x81\xD1\x81"
        "\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB5, \xCE\xB8\xCE\xAC\xCE\xBB\xCE\xB1\xCF\x83\xCF\x83\xCE\xB1 "
        "\xCE\xBA\xCE\xB1\xCE\xB9 \xCF\x86\xCE\xAC\xCF\x81\xCE\xBF\xCF\x82, 3 old sheds. ");
}

void screen(benchmark::State& state, const std::string& prompt) {
    PictureSafety::signals(prompt);  // tables built outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(PictureSafety::signals(prompt));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prompt.size()));
}

void BM_SignalsOfLongPrompt(benchmark::State& state) {
    screen(state, asciiPrompt());
}
BENCHMARK(BM_SignalsOfLongPrompt)->Unit(benchmark::kMicrosecond);

void BM_SignalsOfLongAccentedPrompt(benchmark::State& state) {
    screen(state, accentedPrompt());
}
BENCHMARK(BM_SignalsOfLongAccentedPrompt)->Unit(benchmark::kMicrosecond);

void BM_SignalsOfLongPromptInOtherScripts(benchmark::State& state) {
    screen(state, otherScriptsPrompt());
}
BENCHMARK(BM_SignalsOfLongPromptInOtherScripts)->Unit(benchmark::kMicrosecond);

// Each iteration reads the three prompts in turn, timed apart.
void BM_CostOverAsciiPrompt(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string prompts[] = {asciiPrompt(), accentedPrompt(), otherScriptsPrompt()};
    for (const auto& prompt : prompts) PictureSafety::signals(prompt);
    Clock::duration spent[3]{};
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(PictureSafety::signals(prompts[i]));
            spent[i] += Clock::now() - start;
        }
    }
    state.counters["accented/ascii"] = double(spent[1].count()) / double(spent[0].count());
    state.counters["scripts/ascii"] = double(spent[2].count()) / double(spent[0].count());
}
BENCHMARK(BM_CostOverAsciiPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace moravel::media

BENCHMARK_MAIN();
