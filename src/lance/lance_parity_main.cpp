// moravel-lance-parity MODE MODEL_FOLDER REFERENCE_FOLDER [bf16|int8|mixed4]
// Runs the Lance engine once on a recorded case and compares it stage by stage; the exit status
// is 0 when every stage and both token lists match, 1 when one does not, 2 on an error.
#include <exception>
#include <iostream>

#include "lance/lance_parity.h"

int main(int argc, char** argv) {
    using namespace moravel::lance;
    if (argc < 4 || argc > 5) {
        std::cerr
            << "usage: moravel-lance-parity edit|draw MODEL_FOLDER REFERENCE_FOLDER [bf16|int8|mixed4]\n";
        return 2;
    }
    const auto quantization = lanceQuantization(argc == 5 ? argv[4] : "bf16");
    if (!quantization) {
        std::cerr << "unknown quantization " << argv[4] << "\n";
        return 2;
    }
    try {
        const LanceParity::Report report =
            LanceParity::run(argv[1], argv[2], argv[3], *quantization,
                             [](const std::string& line) { std::cout << line << "\n"; });
        std::cout << (report.passed() ? "passed" : "failed") << " in " << report.seconds << " s\n";
        return report.passed() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 2;
    }
}
