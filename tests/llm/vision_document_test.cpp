/*
 * Checks how recognised text lines and barcodes become a bounded document and how that document is
 * laid out as text. Building a document drops blank lines, limits the count and length of items,
 * records what was cut as notes and, given geometry, sorts lines into reading order. The layout
 * tests then render such documents with positions under a byte budget, or as plain text. Small
 * helpers make boxes from their centres, because rows and position labels are decided by centres.
 */
#include "llm/vision_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "assistant/json_value.h"

namespace moravel::llm {
namespace {

// Marks the place where a text was cut; it comes on top of the permitted length.
const std::string ellipsis = "\u2026";

VisionRect centredAt(double x, double y, double size = 0.04) {
    return {x - size / 2, y - size / 2, size, size};
}

VisionTextLine line(std::string text, VisionRect box = centredAt(0.5, 0.5), std::int64_t page = 0,
                    double confidence = 0.9) {
    return VisionTextLine(std::move(text), confidence, box, page);
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The width is cut at the page edge, 1 - 0.8 = 0.2, and a negative or NaN value becomes 0.
TEST(VisionRect, ClampsIntoThePage) {
    const VisionRect clamped = VisionRect::clamped(0.8, -0.2, 0.5, std::nan(""));
    EXPECT_DOUBLE_EQ(clamped.x, 0.8);
    EXPECT_EQ(clamped.y, 0);
    EXPECT_NEAR(clamped.width, 0.2, 1e-12);
    EXPECT_EQ(clamped.height, 0);
    // Moves the origin from the bottom to the top: y = 1 - 0.7 - 0.2 = 0.1.
    const VisionRect flipped = VisionRect::fromBottomLeftOrigin(0.1, 0.7, 0.2, 0.2);
    EXPECT_NEAR(flipped.x, 0.1, 1e-12);
    EXPECT_NEAR(flipped.y, 0.1, 1e-12);
    EXPECT_NEAR(flipped.width, 0.2, 1e-12);
    EXPECT_NEAR(flipped.height, 0.2, 1e-12);
    // Infinity becomes 0 and not 1, unlike the finite 2. With y at the lower edge no room is left,
    // so the height of 0.5 becomes 0.
    EXPECT_EQ(VisionRect::clamped(INFINITY, 2, -1, 0.5), (VisionRect{0, 1, 0, 0}));
}

// Boxes of no size put the centre exactly on a boundary. One third already belongs to the middle
// and two thirds to the bottom or right, so a boundary falls to the later part.
TEST(VisionRect, PositionLabelsByStrictThirds) {
    struct Case {
        VisionRect box;
        std::string label;
    } cases[] = {
        {centredAt(0.5, 0.5), "middle-center"}, {{0.9, 1.0 / 3, 0, 0}, "middle-right"},
        {{0.1, 0.1, 0, 0}, "top-left"},         {{2.0 / 3, 2.0 / 3, 0, 0}, "bottom-right"},
        {centredAt(0.2, 0.9), "bottom-left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.box.positionLabel(), c.label);
    }
}

// The constructor brings a confidence into 0 to 1 and turns NaN and infinity into 0. Decoding
// bypasses that, so code that reads stored lines may meet a confidence such as 7.
TEST(VisionTextLine, ClampsConfidenceOnlyWhenMade) {
    EXPECT_EQ(line("a", {}, 0, 1.7).confidence, 1);
    EXPECT_EQ(line("a", {}, 0, -3).confidence, 0);
    EXPECT_EQ(line("a", {}, 0, std::nan("")).confidence, 0);
    EXPECT_EQ(VisionBarcode("QR", "x", INFINITY, {}, 0).confidence, 0);
    // The box is kept as given.
    EXPECT_EQ(line("a", {-1, 2, 3, 4}).box, (VisionRect{-1, 2, 3, 4}));
    // Decoding clamps nothing.
    auto decoded =
        nlohmann::json::parse(R"({"text":"a","confidence":7,"box":{"x":-1,"y":0,"width":2,"height":0},
                                             "page":3})")
            .get<VisionTextLine>();
    EXPECT_EQ(decoded.confidence, 7);
    EXPECT_EQ(decoded.box.x, -1);
    EXPECT_EQ(decoded.page, 3);
}

// Leaves out one key at a time: no key has a default, and the failure is the project's own error
// type instead of the JSON library's.
TEST(VisionJSON, RoundTripsAndRequiresEveryKey) {
    const VisionBarcode barcode("QR", "https://example.com", 0.75, {0.1, 0.2, 0.3, 0.4}, 2);
    const nlohmann::json json = barcode;
    EXPECT_EQ(json,
              nlohmann::json::parse(R"({"symbology":"QR","payload":"https://example.com","confidence":0.75,
                                              "box":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},"page":2})"));
    EXPECT_EQ(json.get<VisionBarcode>(), barcode);
    for (const char* key : {"symbology", "payload", "confidence", "box", "page"}) {
        SCOPED_TRACE(key);
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(missing.get<VisionBarcode>(), assistant::JSONValueError);
    }
    // A key missing from the nested box is reported in the same way as one missing from the item
    // itself.
    auto noHeight = json;
    noHeight["box"].erase("height");
    EXPECT_THROW(noHeight.get<VisionBarcode>(), assistant::JSONValueError);
    const auto textLine = line("Total 9.99", {0.1, 0.2, 0.3, 0.4}, 1, 0.5);
    EXPECT_EQ(nlohmann::json(textLine).get<VisionTextLine>(), textLine);
}

// Blank covers more than ASCII: the last line holds an ideographic space and a tab and is dropped
// too. Lines with other text keep their outer spaces.
TEST(VisionDocument, DropsBlankLinesKeepingSpacesOfOthers) {
    VisionDocument document({line(""), line("   "), line("\n"), line(" a "), line("\u3000\t")}, {}, 1,
                            {"given"}, false);
    ASSERT_EQ(document.lines.size(), 1u);
    EXPECT_EQ(document.lines[0].text, " a ");
    EXPECT_EQ(document.notes, std::vector<std::string>{"given"});
    EXPECT_FALSE(document.isEmpty());
    EXPECT_TRUE(VisionDocument({line(" ")}, {}, 1, {}, true).isEmpty());
}

TEST(VisionDocument, KeepsTheFirst40000Lines) {
    // One count sits on the limit and one just over it, so the note must appear for the second
    // alone.
    for (int count : {40'000, 40'001}) {
        SCOPED_TRACE(count);
        std::vector<VisionTextLine> lines;
        for (int i = 0; i < count; ++i) lines.push_back(line("line " + std::to_string(i)));
        lines.insert(lines.begin(), line("  "));  // dropped before counting
        VisionDocument document(std::move(lines), {}, 1, {"first"}, false);
        ASSERT_EQ(document.lines.size(), 40'000u);
        EXPECT_EQ(document.lines.back().text, "line 39999");
        if (count == 40'000) {
            EXPECT_EQ(document.notes, std::vector<std::string>{"first"});
        } else {
            EXPECT_EQ(document.notes, (std::vector<std::string>{
                                          "first", "Only the first 40000 of 40001 text lines were kept."}));
        }
    }
}

// Length is measured in characters as a reader sees them, not in bytes or code points. The 300
// letters with a combining accent are 900 bytes and stay whole, and a family emoji is never split.
// Two lines are cut here, yet the note appears once.
TEST(VisionDocument, CutsLongLinesByCharacters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character of 18 bytes
    VisionDocument document({line(repeated("a", 300)), line(repeated("b", 301)), line(repeated(family, 302)),
                             line(repeated("e\u0301", 300))},
                            {}, 1, {}, false);
    EXPECT_EQ(document.lines[0].text, repeated("a", 300));
    EXPECT_EQ(document.lines[1].text, repeated("b", 300) + ellipsis);
    EXPECT_EQ(document.lines[2].text, repeated(family, 300) + ellipsis);
    EXPECT_EQ(document.lines[3].text, repeated("e\u0301", 300));
    EXPECT_EQ(document.notes, std::vector<std::string>{"Very long lines were cut to 300 characters."});
}

// Goes over three limits at once to fix the order of the notes: line count, line length, barcode
// count.
TEST(VisionDocument, NotesFollowTheStepsInOrder) {
    std::vector<VisionTextLine> lines(40'001, line("x"));
    // The long line is among the first 40,000; at the end it would be dropped before its length
    // was looked at and leave no note.
    lines[5].text = repeated("y", 400);
    std::vector<VisionBarcode> barcodes(21, VisionBarcode("QR", "p", 1, {}, 0));
    barcodes[0].payload = repeated("z", 513);
    VisionDocument document(std::move(lines), std::move(barcodes), 1, {}, false);
    EXPECT_EQ(document.notes, (std::vector<std::string>{"Only the first 40000 of 40001 text lines were kept.",
                                                        "Very long lines were cut to 300 characters.",
                                                        "Only the first 20 of 21 barcodes were kept."}));
    ASSERT_EQ(document.barcodes.size(), 20u);
    EXPECT_EQ(document.barcodes[0].payload, repeated("z", 512) + ellipsis);
    // A long payload alone adds no note; an empty one is kept.
    VisionDocument payloads(
        {}, {VisionBarcode("QR", repeated("z", 513), 1, {}, 0), VisionBarcode("QR", "", 1, {}, 0)}, 1, {},
        false);
    EXPECT_TRUE(payloads.notes.empty());
    EXPECT_EQ(payloads.barcodes.size(), 2u);
}

std::vector<std::string> textsOf(const std::vector<VisionTextLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    return texts;
}

// With a height of 0.04, centres 0.01 apart share a row, which is then sorted from left to right.
// In the case with three lines, "c" is 0.016 from "b" but 0.025 from "a", which opened the row, so
// it starts a new one. Measuring against the nearest line instead would let a slanted page run
// together into a single row.
TEST(VisionLayout, ReadingOrderBuildsRowsFromTheirFirstLine) {
    struct Case {
        const char* name;
        std::vector<VisionTextLine> lines;
        std::vector<std::string> order;
    } cases[] = {
        {"close centres form one row",
         {line("right", centredAt(0.6, 0.10)), line("left", centredAt(0.2, 0.11))},
         {"left", "right"}},
        {"a distance of half the height is two rows",
         {line("right", centredAt(0.6, 0.10)), line("left", centredAt(0.2, 0.13))},
         {"right", "left"}},
        {"later pages follow whatever their height",
         {line("p1", centredAt(0.1, 0.05), 1), line("p0", centredAt(0.9, 0.95), 0)},
         {"p0", "p1"}},
        {"a row is measured against its first line",
         {line("c", centredAt(0.1, 0.125)), line("b", centredAt(0.5, 0.109)),
          line("a", centredAt(0.9, 0.10))},
         {"b", "a", "c"}},
        {"equal keys keep their order",
         {line("one", centredAt(0.5, 0.5)), line("two", centredAt(0.5, 0.5))},
         {"one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textsOf(VisionLayout::readingOrder(c.lines)), c.order);
    }
}

// The last argument decides about sorting; without geometry the boxes are ignored for order even
// when they differ.
TEST(VisionLayout, DocumentsOrderLinesOnlyWithGeometry) {
    std::vector<VisionTextLine> lines{line("low", centredAt(0.5, 0.9)), line("high", centredAt(0.5, 0.1))};
    EXPECT_EQ(textsOf(VisionDocument(lines, {}, 1, {}, true).lines),
              (std::vector<std::string>{"high", "low"}));
    EXPECT_EQ(textsOf(VisionDocument(lines, {}, 1, {}, false).lines),
              (std::vector<std::string>{"low", "high"}));
}

// Pages are stored from 0 and shown from 1, and the page is named only when the document has
// several. A text line below 0.5 confidence gets a question mark, while a barcode at 0.2 does not.
TEST(VisionLayout, RendersItemsWithPositionsPagesAndDoubt) {
    const VisionBarcode qr("QR", "https://x.example", 0.2, centredAt(0.9, 0.9), 4);
    VisionDocument single({line("Hello", centredAt(0.1, 0.1)), line("Unsure", centredAt(0.5, 0.5), 0, 0.49)},
                          {qr}, 1, {"not shown"}, true);
    EXPECT_EQ(VisionLayout::render(single, 1000),
              "[top-left] Hello\n[middle-center] Unsure (?)\n[bottom-right QR code] https://x.example");
    VisionDocument scan({line("Second", centredAt(0.1, 0.1), 1)}, {}, 3, {}, true);
    EXPECT_EQ(VisionLayout::render(scan, 1000), "[p2 top-left] Second");
    // Without geometry a line loses its position, page and doubt mark, but a barcode keeps its
    // position label.
    VisionDocument flat({line("Hello", centredAt(0.1, 0.1), 1, 0.1)}, {qr}, 3, {}, false);
    EXPECT_EQ(VisionLayout::render(flat, 1000), "Hello\n[bottom-right QR code] https://x.example");
    EXPECT_EQ(VisionLayout::render(VisionDocument(), 1000), "");
}

// Both ten-letter items with their line breaks take 22 bytes, yet 69 is too small a budget and 70
// is enough, so nearly 50 bytes are held back. The smallest integer checks that taking this
// reserve off does not overflow, and the omission note is written even when the budget is zero.
TEST(VisionLayout, FillsTheBudgetAndStopsAtTheFirstItemThatDoesNotFit) {
    const VisionDocument two({line("0123456789"), line("abcdefghij")}, {}, 1, {}, false);
    const VisionDocument three({line("0123456789"), line("a"), line("b")}, {}, 1, {}, false);
    struct Case {
        // The last case binds this reference to a temporary document. Brace initialisation keeps
        // it alive as long as the array; a constructor added to Case would end that and leave the
        // reference dangling.
        const VisionDocument& document;
        std::int64_t maximumBytes;
        std::string text;
    } cases[] = {
        {two, 70, "0123456789\nabcdefghij"},
        {two, 69, "0123456789\n\u2026(1 more items omitted)"},
        {two, 48, "\u2026(2 more items omitted)"},
        {three, 0, "\u2026(3 more items omitted)"},
        {three, std::numeric_limits<std::int64_t>::min(), "\u2026(3 more items omitted)"},
        // The short items after the first that does not fit are not tried.
        {VisionDocument({line(repeated("x", 30)), line("y")}, {}, 1, {}, false), 60,
         "\u2026(2 more items omitted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximumBytes);
        EXPECT_EQ(VisionLayout::render(c.document, c.maximumBytes), c.text);
    }
}

// Trimming covers the carriage return and the Unicode line separator as well as the newline, and
// leaves the break between the two items alone.
TEST(VisionLayout, TrimsLineBreaksAtBothEndsOfTheOutput) {
    VisionDocument document({line("\nfirst"), line("last\r\n\u2028")}, {}, 1, {}, false);
    EXPECT_EQ(VisionLayout::render(document, 1000), "first\nlast");
}

// Barcodes follow after all lines, so the one on page 0 comes after the text of page 1. Neither
// notes, positions nor the low confidence show up here.
TEST(VisionLayout, PlainTextSeparatesPagesWithAnEmptyLine) {
    VisionDocument document({line("a", centredAt(0.5, 0.1), 0), line("b", centredAt(0.5, 0.5), 0),
                             line("c", centredAt(0.5, 0.1), 1)},
                            {VisionBarcode("EAN-13", "4006381333931", 0.1, centredAt(0.9, 0.9), 0)}, 2, {"n"},
                            true);
    EXPECT_EQ(VisionLayout::plainText(document), "a\nb\n\nc\n[EAN-13] 4006381333931");
    EXPECT_EQ(VisionLayout::plainText(VisionDocument()), "");
}

}  // namespace
}  // namespace moravel::llm
