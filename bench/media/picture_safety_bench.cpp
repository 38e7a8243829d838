// Screening runs on every picture and video request, so reading a long prompt has to stay
// far below a millisecond.
#include <benchmark/benchmark.h>

#include <string>

#include "media/picture_safety.h"

namespace moravel::media {
namespace {

// About 2,000 characters of an ordinary, harmless request with accents, numbers and
// punctuation, so every stage runs and no early hit cuts the work short.
std::string longPrompt() {
    const std::string sentence =
        "Draw a quiet harbour at dawn, fishing boats in pastel colours, gulls over the water, "
        "a lighthouse on the rocks and 3 old sheds; estilo acuarela, cielo rosado y mar en calma. ";
    std::string prompt;
    while (prompt.size() < 2000) prompt += sentence;
    prompt.resize(2000);
    return prompt;
}

void BM_SignalsOfLongPrompt(benchmark::State& state) {
    const std::string prompt = longPrompt();
    PictureSafety::signals(prompt);  // tables built outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(PictureSafety::signals(prompt));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_SignalsOfLongPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace moravel::media

BENCHMARK_MAIN();
