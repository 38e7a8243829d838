#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

// What a text and barcode reader found in a picture or a scanned document, and the text a
// language model is given of it. Positions are fractions of the page, origin top-left, y down.
namespace moravel::llm {

struct VisionLimits {
    static constexpr std::int64_t maximumLines = 40'000;
    static constexpr std::int64_t maximumLineCharacters = 300;
    static constexpr std::int64_t maximumBarcodes = 20;
    static constexpr std::int64_t maximumPayloadCharacters = 512;
};

struct VisionRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Each value in 0..1 (not finite gives 0), with width and height cut to stay on the page.
    static VisionRect clamped(double x, double y, double width, double height);
    // A rectangle measured from the bottom-left corner, turned top-left and clamped.
    static VisionRect fromBottomLeftOrigin(double x, double y, double width, double height);

    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    // One of nine coarse places: "top-left" … "bottom-right", by thirds of the page.
    std::string positionLabel() const;

    friend bool operator==(const VisionRect&, const VisionRect&) = default;
};

struct VisionTextLine {
    std::string text;
    double confidence = 0;
    VisionRect box;
    std::int64_t page = 0;

    VisionTextLine() = default;
    // The confidence is clamped into 0..1; the box is kept as given.
    VisionTextLine(std::string text, double confidence, VisionRect box, std::int64_t page);

    friend bool operator==(const VisionTextLine&, const VisionTextLine&) = default;
};

struct VisionBarcode {
    std::string symbology;
    std::string payload;
    double confidence = 0;
    VisionRect box;
    std::int64_t page = 0;

    VisionBarcode() = default;
    // The confidence is clamped into 0..1; the box is kept as given.
    VisionBarcode(std::string symbology, std::string payload, double confidence, VisionRect box,
                  std::int64_t page);

    friend bool operator==(const VisionBarcode&, const VisionBarcode&) = default;
};

struct VisionDocument {
    std::vector<VisionTextLine> lines;  // in reading order when hasGeometry
    std::vector<VisionBarcode> barcodes;
    std::int64_t pageCount = 0;
    std::vector<std::string> notes;
    bool hasGeometry = false;

    VisionDocument() = default;
    // Drops blank lines, keeps the document within VisionLimits (saying so in the notes) and
    // puts the lines into reading order when they have geometry.
    VisionDocument(std::vector<VisionTextLine> lines, std::vector<VisionBarcode> barcodes,
                   std::int64_t pageCount, std::vector<std::string> notes, bool hasGeometry);

    bool isEmpty() const { return lines.empty() && barcodes.empty(); }

    friend bool operator==(const VisionDocument&, const VisionDocument&) = default;
};

namespace VisionLayout {

// Page by page, top to bottom in rows of lines whose centres are close, each row left to right.
std::vector<VisionTextLine> readingOrder(std::vector<VisionTextLine> lines);
// One item per line and barcode, with coarse positions when the document has geometry,
// written while they fit in `maximumBytes` less 48 and then an omission note.
std::string render(const VisionDocument& document, std::int64_t maximumBytes);
// The line texts, an empty line between pages, then the barcodes; no positions.
std::string plainText(const VisionDocument& document);

}  // namespace VisionLayout

// JSON forms: one object per value with the field names as keys; every key is required and
// nothing is clamped on decoding.
void to_json(nlohmann::json& json, const VisionRect& rect);
void from_json(const nlohmann::json& json, VisionRect& rect);
void to_json(nlohmann::json& json, const VisionTextLine& line);
void from_json(const nlohmann::json& json, VisionTextLine& line);
void to_json(nlohmann::json& json, const VisionBarcode& barcode);
void from_json(const nlohmann::json& json, VisionBarcode& barcode);

}  // namespace moravel::llm
