// The tokenizer file reader on arbitrary bytes: it either builds a tokenizer or throws
// LanceError, never anything else, and a tokenizer it builds encodes the same bytes as text and
// decodes the ids again without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lance/lance_error.h"
#include "lance/qwen_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const moravel::lance::QwenTokenizer tokenizer(moravel::lance::QwenTokenizer::FromBytes{}, bytes);
        const auto ids = tokenizer.encode(bytes.substr(0, 4096));
        (void)tokenizer.decode(ids);
    } catch (const moravel::lance::LanceError&) {
    }
    return 0;
}
