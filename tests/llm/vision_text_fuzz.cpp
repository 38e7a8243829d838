// Arbitrary read text through the document limits, the layout, the receipt parser and the
// prompts.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "llm/receipt_parser.h"
#include "llm/vision_document.h"
#include "llm/vision_prompt.h"

namespace {

// Reads fields off the front of the input; runs dry as zeros.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    // An empty input keeps giving zeros, and the pointer moves only while size is above zero, so
    // it stays inside the data.
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Bytes 0 to 253 map to -0.1 up to 1.165 in steps of 0.005, a little past both ends of 0 to 1.
    // The two highest give a NaN and a huge negative.
    double number() {
        const std::uint8_t kind = byte();
        if (kind == 255) return __builtin_nan("");
        if (kind == 254) return -1e300;
        return (static_cast<double>(kind) - 20) / 200;
    }
    // The length byte is cut to what remains, so a text near the end comes out shorter.
    std::string text() {
        std::size_t length = byte();
        if (length > size) length = size;
        std::string out(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moravel::llm;
    Input input{data, size};
    const bool geometry = input.byte() & 1;
    const std::int64_t pageCount = input.byte() % 4;
    std::vector<VisionTextLine> lines;
    std::vector<VisionBarcode> barcodes;
    // Each pass takes at least the kind byte, so the loop ends. Bit 0 picks barcode or line, and
    // the top two bits give 0 to 3.
    while (input.size > 0) {
        const std::uint8_t kind = input.byte();
        VisionRect box{input.number(), input.number(), input.number(), input.number()};
        if (kind & 1) {
            barcodes.emplace_back(input.text(), input.text(), input.number(), box, kind >> 6);
        } else {
            lines.emplace_back(input.text(), input.number(), box, kind >> 6);
        }
    }
    const VisionDocument document(std::move(lines), std::move(barcodes), pageCount, {"note"}, geometry);
    // Negative for inputs under 100 bytes, so render also meets values below zero.
    const std::string layout = VisionLayout::render(document, static_cast<std::int64_t>(size) - 100);
    VisionLayout::plainText(document);
    const ReceiptCandidate candidate = ReceiptParser::parse(document);
    const std::string prompt = VisionPrompt::receipt(candidate, layout, document.notes);
    // find returns the first match, so the 23-character marker must end the prompt and appear
    // nowhere before that, even if the read text contains it.
    if (prompt.find("<<<END TEXT YOU READ>>>") != prompt.size() - 23) __builtin_trap();
    return 0;
}
