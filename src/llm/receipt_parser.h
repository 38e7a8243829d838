#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/vision_document.h"

// Picks the merchant, date, total and tax out of the lines read from a receipt, each marked
// unverified with the line it came from.
namespace moravel::llm {

struct ReceiptField {
    std::string value;       // as read: an amount with its currency sign, a date, a name
    std::string sourceText;  // the whole line, untrimmed
    double confidence = 0;   // the line's confidence
    bool verified = false;   // confirmed by a person; the parser never sets it

    friend bool operator==(const ReceiptField&, const ReceiptField&) = default;
};

struct ReceiptCandidate {
    std::optional<ReceiptField> merchant;
    std::optional<ReceiptField> date;
    std::optional<ReceiptField> total;
    std::optional<ReceiptField> tax;

    bool isEmpty() const { return !merchant && !date && !total && !tax; }
    // One "Label: value (checked by user|unverified, as read)" line per present field.
    std::string summaryText() const;

    friend bool operator==(const ReceiptCandidate&, const ReceiptCandidate&) = default;
};

// An exact decimal with two fraction digits, of any size, compared by value.
class ReceiptDecimal {
public:
    // From ASCII digits: the whole units (may be empty) and exactly two fraction digits.
    static std::optional<ReceiptDecimal> fromDigits(std::string_view units, std::string_view hundredths);
    // "1234.56"
    std::string text() const;

    friend bool operator==(const ReceiptDecimal&, const ReceiptDecimal&) = default;
    friend std::strong_ordering operator<=>(const ReceiptDecimal& lhs, const ReceiptDecimal& rhs);

private:
    std::string hundredths_ = "0";  // the value in hundredths, without leading zeros
};

struct ReceiptAmount {
    std::string text;  // the match, white space trimmed; keeps its currency sign
    ReceiptDecimal value;

    friend bool operator==(const ReceiptAmount&, const ReceiptAmount&) = default;
};

namespace ReceiptParser {

// Reads only the document's lines, in its order; finding nothing gives an empty candidate.
ReceiptCandidate parse(const VisionDocument& document);
// The money amounts in `text`, left to right.
std::vector<ReceiptAmount> amounts(std::string_view text);

}  // namespace ReceiptParser

// The byte range [first, second) of the first date or date-and-time expression in `text`:
// numeric dates (2024-03-12, 12/03/2024, 3.12.24), dates with an English month name
// (12 March 2024, Mar 12, 2024), each optionally followed by a time of day.
std::optional<std::pair<std::size_t, std::size_t>> firstDateExpression(std::string_view text);

}  // namespace moravel::llm
