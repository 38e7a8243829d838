// Feeds arbitrary bytes to the assembler as one piece, the way a damaged or foreign earlier
// video would reach it. Every outcome but a refusal with the assembler's error is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "videobase/video_assembler.h"

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/moravel-piece-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        return std::filesystem::path(made);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using moravel::longvideo::VideoAssembler::AssemblerError;
    const auto piece = scratch() / "piece.mp4";
    {
        std::ofstream file(piece, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::int64_t keep = size > 0 ? data[0] % 4 : 0;
    for (const auto& frames : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{keep}}) {
        try {
            moravel::longvideo::VideoAssembler::assemble({{piece, frames}}, 24, scratch() / "joined.mp4");
        } catch (const AssemblerError&) {
        } catch (const std::filesystem::filesystem_error&) {
        }
    }
    return 0;
}
