// Times the picture check with random weights at the shipped shapes (ViT-B/32), for
// bench/clip/clip.sh, which runs the transformers model beside it:
//   clip_classify picture SIDE PROMPTS ITERATIONS   one classification of a SIDE² picture
//   clip_classify prompts ROWS LENGTH ITERATIONS    the prompt embeddings made at load
// Prints the median seconds of the timed iterations after two warm-up runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clip/clip_model.h"
#include "clip/clip_pixels.h"

namespace mx = mlx::core;
using namespace moravel::clip;

namespace {

template <class F>
double median(int iterations, F&& run) {
    run();
    run();
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

moravel::platform::Picture picture(int side) {
    moravel::platform::Picture p{side, side, false, std::vector<std::uint8_t>(std::size_t(side) * side * 3)};
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 5 ? argv[1] : "";
    const ClipConfiguration shipped;
    ClipModel model(shipped);
    model.eval();
    model.evalParameters();
    model.prepare();
    if (mode == "picture") {
        const int side = std::atoi(argv[2]);
        const mx::array prompts = mx::random::normal({std::atoi(argv[3]), shipped.projection});
        mx::eval(prompts);
        const auto input = picture(side);
        const double s = median(std::atoi(argv[4]), [&] {
            const mx::array image = model.imageEmbeddings(clipPixels(input, shipped.imageSize));
            const mx::array unit = mx::divide(image, mx::sqrt(mx::sum(mx::square(image), -1, true)));
            mx::eval(mx::matmul(unit, mx::transpose(prompts)));
        });
        std::printf("%.5f\n", s);
        return 0;
    }
    if (mode == "prompts") {
        const int rows = std::atoi(argv[2]), length = std::atoi(argv[3]);
        std::vector<std::vector<std::int32_t>> ids(rows, std::vector<std::int32_t>(length));
        for (int r = 0; r < rows; ++r) {
            ids[r].front() = 49406;
            for (int t = 1; t + 1 < length; ++t) ids[r][t] = 300 + (r * 131 + t * 17) % 40000;
            ids[r].back() = 49407;
        }
        const double s = median(std::atoi(argv[4]), [&] { mx::eval(model.textEmbeddings(ids, 49407)); });
        std::printf("%.5f\n", s);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: clip_classify picture SIDE PROMPTS ITERATIONS | prompts ROWS LENGTH ITERATIONS\n");
    return 2;
}
