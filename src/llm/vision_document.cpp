/*
 * Holds the text lines and barcodes recognized in an image or pages, and turns them into text.
 * Construction drops blank lines, applies the limits with notes on what was left out, and sorts
 * the lines into reading order when their boxes carry meaning. Two renderers then read the
 * finished document: one labels positions and keeps to a byte budget, the other gives bare text
 * without a limit. The JSON functions at the end convert the parts and bypass the constructors'
 * clamping when reading.
 */
#include "llm/vision_document.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "assistant/json_coding.h"
#include "assistant/utf8_text.h"

namespace moravel::llm {

namespace {

constexpr std::string_view ellipsis = "\u2026";
// Bytes held back for the omission line of render(). That line takes 25 bytes plus the digits of
// its count, at most 45 with a 20-digit number.
constexpr std::int64_t omissionReserve = 48;

// NaN and both infinities become 0, so positive infinity does not end up as 1.
double unitClamped(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return std::min(value, 1.0);
}

// Ascending with every NaN after all numbers, so that sorting stays a strict weak order.
bool keyLess(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Cuts `text` to `limit` grapheme clusters and an ellipsis; true when it was cut.
bool cutToCharacters(std::string& text, std::int64_t limit) {
    const auto prefix = assistant::prefixWhenLongerThan(text, static_cast<std::size_t>(limit));
    if (!prefix) return false;
    // The prefix starts at the front of `text`, so its size is the place to cut. The ellipsis
    // comes on top of `limit`.
    text.resize(prefix->size());
    text += ellipsis;
    return true;
}

// `length` is set only when the result is true. The single-byte breaks are line feed, vertical
// tab, form feed and carriage return.
bool isLineBreak(std::string_view text, std::size_t at, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x0A && c <= 0x0D) {
        length = 1;
        return true;
    }
    // U+0085, U+2028 and U+2029.
    for (std::string_view mark :
         {std::string_view("\xC2\x85"), std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x80\xA9")}) {
        if (text.substr(at, mark.size()) == mark) {
            length = mark.size();
            return true;
        }
    }
    return false;
}

bool endsWithLineBreak(std::string_view text, std::size_t& length) {
    if (text.empty()) return false;
    if (isLineBreak(text, text.size() - 1, length)) return true;
    for (std::size_t size : {2u, 3u}) {
        // Looks back two or three bytes for a mark that ends exactly at the end. Without the
        // length test, the "\n" in "\na" would count as a break at the end.
        if (text.size() >= size && isLineBreak(text, text.size() - size, length) && length == size)
            return true;
    }
    return false;
}

std::string trimmedOfLineBreaks(std::string text) {
    std::size_t length = 0;
    while (endsWithLineBreak(text, length)) text.resize(text.size() - length);
    std::size_t start = 0;
    while (start < text.size() && isLineBreak(text, start, length)) start += length;
    text.erase(0, start);
    return text;
}

// The page index counted from 1.
std::string pageNumber(std::int64_t index) {
    // Adding 1 to the largest value would overflow a signed integer, so its successor is written
    // out.
    if (index == std::numeric_limits<std::int64_t>::max()) return "9223372036854775808";
    return std::to_string(index + 1);
}

}  // namespace

VisionRect VisionRect::clamped(double x, double y, double width, double height) {
    VisionRect rect{unitClamped(x), unitClamped(y), unitClamped(width), unitClamped(height)};
    // Limits the size by the clamped origin to keep the box within the unit square: x 0.9 with
    // width 0.5 leaves a width of 0.1.
    rect.width = std::min(rect.width, 1 - rect.x);
    rect.height = std::min(rect.height, 1 - rect.y);
    return rect;
}

VisionRect VisionRect::fromBottomLeftOrigin(double x, double y, double width, double height) {
    // The top edge measured from above is 1 - y - height: y 0.2 with height 0.3 gives 0.5. It uses
    // the raw height, before that is clamped.
    VisionRect rect{unitClamped(x), unitClamped(1 - y - height), 0, 0};
    rect.width = std::min(unitClamped(width), 1 - rect.x);
    rect.height = std::min(unitClamped(height), 1 - rect.y);
    return rect;
}

// Places the box by its center. A center at (0.1, 0.5) gives "middle-left", and one exactly on a
// third belongs to the later band.
std::string VisionRect::positionLabel() const {
    const double third = 1.0 / 3;
    const double twoThirds = 2.0 / 3;
    const double vertical = midY();
    const double horizontal = midX();
    std::string label = vertical < third ? "top" : vertical < twoThirds ? "middle" : "bottom";
    label += horizontal < third ? "-left" : horizontal < twoThirds ? "-center" : "-right";
    return label;
}

// Clamps the confidence but takes the box as given.
VisionTextLine::VisionTextLine(std::string text, double confidence, VisionRect box, std::int64_t page)
    : text(std::move(text)), confidence(unitClamped(confidence)), box(box), page(page) {}

VisionBarcode::VisionBarcode(std::string symbology, std::string payload, double confidence, VisionRect box,
                             std::int64_t page)
    : symbology(std::move(symbology)),
      payload(std::move(payload)),
      confidence(unitClamped(confidence)),
      box(box),
      page(page) {}

VisionDocument::VisionDocument(std::vector<VisionTextLine> givenLines,
                               std::vector<VisionBarcode> givenBarcodes, std::int64_t pageCount,
                               std::vector<std::string> givenNotes, bool hasGeometry)
    : barcodes(std::move(givenBarcodes)),
      pageCount(pageCount),
      notes(std::move(givenNotes)),
      hasGeometry(hasGeometry) {
    for (auto& line : givenLines) {
        // Blank lines go first, so they neither use up the line limit nor count in the note.
        if (!assistant::trimWhitespaceAndNewlines(line.text).empty()) lines.push_back(std::move(line));
    }
    const auto lineCount = static_cast<std::int64_t>(lines.size());
    // The limit applies in the order given, before sorting, so "first" in the note means first
    // received, not topmost.
    if (lineCount > VisionLimits::maximumLines) {
        notes.push_back("Only the first " + std::to_string(VisionLimits::maximumLines) + " of " +
                        std::to_string(lineCount) + " text lines were kept.");
        lines.resize(VisionLimits::maximumLines);
    }
    bool anyCut = false;
    // `|=` calls the function for each line; a short-circuiting || would stop cutting after the
    // first hit.
    for (auto& line : lines) anyCut |= cutToCharacters(line.text, VisionLimits::maximumLineCharacters);
    if (anyCut) {
        notes.push_back("Very long lines were cut to " + std::to_string(VisionLimits::maximumLineCharacters) +
                        " characters.");
    }
    const auto barcodeCount = static_cast<std::int64_t>(barcodes.size());
    if (barcodeCount > VisionLimits::maximumBarcodes) {
        notes.push_back("Only the first " + std::to_string(VisionLimits::maximumBarcodes) + " of " +
                        std::to_string(barcodeCount) + " barcodes were kept.");
        barcodes.resize(VisionLimits::maximumBarcodes);
    }
    // Cut payloads leave no note, unlike cut lines.
    for (auto& barcode : barcodes) cutToCharacters(barcode.payload, VisionLimits::maximumPayloadCharacters);
    if (hasGeometry) lines = VisionLayout::readingOrder(std::move(lines));
}

namespace VisionLayout {

// Sorts by page and height, gathers neighbors into rows, then sorts each row from left to right. A
// single comparison could not do this: "on the same row" is not transitive, and std::stable_sort
// needs a strict weak order.
std::vector<VisionTextLine> readingOrder(std::vector<VisionTextLine> lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const VisionTextLine& a, const VisionTextLine& b) {
        if (a.page != b.page) return a.page < b.page;
        return keyLess(a.box.midY(), b.box.midY());
    });
    std::vector<VisionTextLine> ordered;
    ordered.reserve(lines.size());
    std::size_t rowStart = 0;
    // The open row is the tail of `ordered` from rowStart on. Closing it sorts that tail and
    // starts the next row after it.
    auto closeRow = [&] {
        std::stable_sort(
            ordered.begin() + static_cast<std::ptrdiff_t>(rowStart), ordered.end(),
            [](const VisionTextLine& a, const VisionTextLine& b) { return keyLess(a.box.x, b.box.x); });
        rowStart = ordered.size();
    };
    for (auto& line : lines) {
        if (rowStart < ordered.size()) {
            const VisionTextLine& first = ordered[rowStart];
            // Compares with the first line of the row, not the latest, so slightly sloping lines
            // cannot chain into one row. With heights of 0.04 the limit is 0.02: a center at 0.115
            // joins a row begun at 0.10, one at 0.125 does not.
            const bool joins = first.page == line.page && std::abs(first.box.midY() - line.box.midY()) <
                                                              std::max(first.box.height, line.box.height) / 2;
            if (!joins) closeRow();
        }
        ordered.push_back(std::move(line));
    }
    // The loop closes a row only when a later line does not join it, so the last row is still
    // unsorted here.
    closeRow();
    return ordered;
}

// Builds all items first, so that the omission line can tell how many are left.
std::string render(const VisionDocument& document, std::int64_t maximumBytes) {
    std::vector<std::string> items;
    items.reserve(document.lines.size() + document.barcodes.size());
    for (const auto& line : document.lines) {
        if (!document.hasGeometry) {
            items.push_back(line.text);
            continue;
        }
        std::string item = "[";
        if (document.pageCount >= 2) item += "p" + pageNumber(line.page) + " ";
        item += line.box.positionLabel() + "] " + line.text;
        if (line.confidence < 0.5) item += " (?)";
        items.push_back(std::move(item));
    }
    for (const auto& barcode : document.barcodes) {
        items.push_back("[" + barcode.box.positionLabel() + " " + barcode.symbology + " code] " +
                        barcode.payload);
    }
    // Stops at the smallest value instead of overflowing when `maximumBytes` is extremely
    // negative.
    const std::int64_t budget = maximumBytes < std::numeric_limits<std::int64_t>::min() + omissionReserve
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : maximumBytes - omissionReserve;
    std::string out;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        total += static_cast<std::int64_t>(items[i].size()) + 1;
        // Items go in whole, and the first that does not fit ends the list even if a later one is
        // shorter. With a limit of 100 the budget is 52: two items of 30 bytes total 31, then 62,
        // so the second is omitted.
        if (total > budget) {
            out += "\u2026(" + std::to_string(items.size() - i) + " more items omitted)\n";
            break;
        }
        out += items[i];
        out += '\n';
    }
    return trimmedOfLineBreaks(std::move(out));
}

std::string plainText(const VisionDocument& document) {
    std::string out;
    // A flag rather than a test for empty `out`, because an entry may itself be empty and still
    // needs its separator.
    bool first = true;
    auto append = [&](std::string_view entry) {
        if (!first) out += '\n';
        out += entry;
        first = false;
    };
    for (std::size_t i = 0; i < document.lines.size(); ++i) {
        // The empty entry leaves a blank line between pages: "a" and "b" on different pages become
        // "a\n\nb".
        if (i > 0 && document.lines[i].page != document.lines[i - 1].page) append("");
        append(document.lines[i].text);
    }
    for (const auto& barcode : document.barcodes) append("[" + barcode.symbology + "] " + barcode.payload);
    return out;
}

}  // namespace VisionLayout

void to_json(nlohmann::json& json, const VisionRect& rect) {
    using assistant::json_coding::numberJSON;
    json = {{"x", numberJSON(rect.x)},
            {"y", numberJSON(rect.y)},
            {"width", numberJSON(rect.width)},
            {"height", numberJSON(rect.height)}};
}

void from_json(const nlohmann::json& json, VisionRect& rect) {
    using namespace assistant::json_coding;
    expectObject(json, "VisionRect");
    // Values are taken as read, not clamped. The new rectangle is complete before it is assigned,
    // so an exception leaves `rect` as it was.
    rect = VisionRect{readDouble(required(json, "x"), "x"), readDouble(required(json, "y"), "y"),
                      readDouble(required(json, "width"), "width"),
                      readDouble(required(json, "height"), "height")};
}

void to_json(nlohmann::json& json, const VisionTextLine& line) {
    using assistant::json_coding::numberJSON;
    // The box is converted by the VisionRect overload above. The keys must match those that
    // from_json requires.
    json = {{"text", line.text},
            {"confidence", numberJSON(line.confidence)},
            {"box", line.box},
            {"page", line.page}};
}

void from_json(const nlohmann::json& json, VisionTextLine& line) {
    using namespace assistant::json_coding;
    expectObject(json, "VisionTextLine");
    // Filled apart and moved over at the end, so a failing field leaves `line` untouched. The
    // confidence skips the constructor's clamping.
    VisionTextLine result;
    result.text = readString(required(json, "text"), "text");
    result.confidence = readDouble(required(json, "confidence"), "confidence");
    result.box = required(json, "box").get<VisionRect>();
    result.page = readInteger<std::int64_t>(required(json, "page"), "page");
    line = std::move(result);
}

void to_json(nlohmann::json& json, const VisionBarcode& barcode) {
    using assistant::json_coding::numberJSON;
    json = {{"symbology", barcode.symbology},
            {"payload", barcode.payload},
            {"confidence", numberJSON(barcode.confidence)},
            {"box", barcode.box},
            {"page", barcode.page}};
}

void from_json(const nlohmann::json& json, VisionBarcode& barcode) {
    using namespace assistant::json_coding;
    expectObject(json, "VisionBarcode");
    // As with lines, `barcode` changes only once each field has been read.
    VisionBarcode result;
    result.symbology = readString(required(json, "symbology"), "symbology");
    result.payload = readString(required(json, "payload"), "payload");
    result.confidence = readDouble(required(json, "confidence"), "confidence");
    result.box = required(json, "box").get<VisionRect>();
    result.page = readInteger<std::int64_t>(required(json, "page"), "page");
    barcode = std::move(result);
}

}  // namespace moravel::llm
