/*
 * Runs arbitrary bytes through the architecture probe, a header cursor and the UTF-8 repair.
 * Results are not compared with anything, so a finding is a crash, a hang or a sanitizer report.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "models/gguf_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)moravel::models::ggufArchitecture(bytes);
    moravel::models::GGUFHeaderCursor cursor(bytes);
    // One cursor serves all types: each value starts where the last one ended, and the first
    // failed skip ends the loop.
    for (std::uint32_t type = 0; type < 14 && cursor.skipValue(type); ++type) {
    }
    (void)moravel::models::utf8Repaired(bytes);
    return 0;
}
