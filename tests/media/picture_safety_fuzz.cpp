// Arbitrary bytes as a request text: reading it must not crash, must stay linear in its
// length, and must never claim the photo bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assistant/picture_safety.h"

namespace PS = moravel::assistant::PictureSafety;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PS::Signals found = PS::signals(text);
    if (found.intersects(PS::Signals::fromPhoto)) std::abort();
    PS::concern(found);
    PS::mentionsMinorAge(text);
    return 0;
}
