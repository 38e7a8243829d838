// Making a vision document, its layout text and its receipt reading on 40,000 lines against
// the same work on 4,000 lines, in one run: a per-line ratio near 1 means linear work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "llm/receipt_parser.h"
#include "llm/vision_document.h"

namespace {

using namespace moravel::llm;

// Text cycles every 8 lines, x every 3 and y every 200, when the last field also steps up. For i =
// 401 that gives "Milk 2L 1.99 401", x = 2/3, y = 0.005 and last field 2. Each block of 200 has
// the same density, so a longer input adds more blocks, not fuller ones.
std::vector<VisionTextLine> receiptLines(int count) {
    static const char* texts[] = {
        "Corner Market", "Milk 2L 1.99", "Bread 2.49",       "Sub-total 4.48",
        "VAT 20% 0.75",  "Total 5.23",   "12/03/2024 14:35", "Thank you for shopping with us"};
    std::vector<VisionTextLine> lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i) {
        const double y = (i % 200) / 200.0;
        lines.emplace_back(std::string(texts[i % 8]) + " " + std::to_string(i), 0.9,
                           VisionRect{(i % 3) / 3.0, y, 0.3, 0.004}, i / 200);
    }
    return lines;
}

void readDocument(const std::vector<VisionTextLine>& lines) {
    const VisionDocument document(lines, {}, static_cast<std::int64_t>(lines.size() / 200 + 1), {}, true);
    // DoNotOptimize keeps both results in use, so the compiler cannot drop the calls being timed.
    benchmark::DoNotOptimize(VisionLayout::render(document, 1 << 30));
    benchmark::DoNotOptimize(ReceiptParser::parse(document));
}

void BM_visionDocument(benchmark::State& state) {
    // Built once outside the loop, so making the strings is not timed.
    const auto lines = receiptLines(static_cast<int>(state.range(0)));
    for (auto _ : state) readDocument(lines);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_visionDocument)->Arg(4'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

double bestSeconds(int count) {
    const auto lines = receiptLines(count);
    // Starts above any real run. Keeping the fastest of five discards runs slowed by other load.
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        readDocument(lines);
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double small = bestSeconds(4'000);
    const double large = bestSeconds(40'000);
    // With 4 ms for the small input, 40 ms for the large one prints 1.00 and 400 ms prints 10.00.
    std::printf("vision document, 40000 lines: %.1f ms; 4000 lines: %.1f ms; per-line ratio %.2f\n",
                large * 1e3, small * 1e3, (large / 40'000) / (small / 4'000));
    return 0;
}
