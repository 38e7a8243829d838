/*
 * Feeds hand-made text lines to the receipt reader and checks which merchant, date, total and tax
 * come back as candidate fields. Two helpers place a line either near the top of the page, where a
 * merchant may be found, or far below it. Most tests then wrap the lines in a one-page document
 * whose order is kept, parse it, and reduce the optional fields to plain values for comparison.
 * The amount, decimal and date helpers beneath the parser are also tested directly, so a failure
 * there points to the pattern rather than to the choice of line.
 */
#include "llm/receipt_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravel::llm {
namespace {

// A line on the lower part of the page, out of the merchant's reach.
VisionTextLine low(std::string text, double confidence = 0.9) {
    // The centre is 0.8 + 0.04 / 2 = 0.82, well past the 0.35 at which a line stops being a
    // merchant candidate.
    return VisionTextLine(std::move(text), confidence, {0.1, 0.8, 0.5, 0.04}, 0);
}

// Takes the centre because that is what the merchant limit is measured on: the box starts half its
// height of 0.04 higher, so a centre of 0.34 gives y = 0.32.
VisionTextLine top(std::string text, double centre = 0.1, double confidence = 0.9, std::int64_t page = 0) {
    return VisionTextLine(std::move(text), confidence, {0.1, centre - 0.02, 0.5, 0.04}, page);
}

// The last argument says the lines have no usable geometry, so the document keeps them in the
// order given and tests can rely on which line is first.
ReceiptCandidate parsed(std::vector<VisionTextLine> lines) {
    return ReceiptParser::parse(VisionDocument(std::move(lines), {}, 1, {}, false));
}

// Turns an absent field into nullopt so that one EXPECT_EQ covers both the missing and the present
// case.
std::optional<std::string> valueOf(const std::optional<ReceiptField>& field) {
    return field ? std::optional<std::string>(field->value) : std::nullopt;
}

// An amount needs exactly two decimals: "12,5" and "3.5" give nothing, and "112.345" is not cut
// down to 112.34. The text keeps the currency sign and grouping as read, while the value has a
// point, no grouping and no leading zeros. The 41-digit case would lose digits in a double or a
// 64-bit integer.
TEST(ReceiptAmounts, ReadsGroupedAndSignedAmounts) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> amounts;  // text, value
    } cases[] = {
        {"Price 1,234.56", {{"1,234.56", "1234.56"}}},
        {"€ 7,50", {{"€ 7,50", "7.50"}}},
        {"1.234,56 and 1 234,56", {{"1.234,56", "1234.56"}, {"1 234,56", "1234.56"}}},
        {"12,5 3.5", {}},
        {"112.345", {}},
        {"$12.00 £0.99 ¥100.00", {{"$12.00", "12.00"}, {"£0.99", "0.99"}, {"¥100.00", "100.00"}}},
        {"Total 0012.30", {{"0012.30", "12.30"}}},
        {"99999999999999999999999999999999999999999.99",
         {{"99999999999999999999999999999999999999999.99", "99999999999999999999999999999999999999999.99"}}},
        // Digits of another script match the pattern but are no number.
        {"\u0661\u0662.\u0663\u0664 5.00", {{"5.00", "5.00"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& amount : ReceiptParser::amounts(c.text))
            found.emplace_back(amount.text, amount.value.text());
        EXPECT_EQ(found, c.amounts);
    }
}

// As plain text "0100" sorts before "99", so the greater-than check fails if digits are compared
// without regard to leading zeros and length.
TEST(ReceiptDecimal, ComparesByValue) {
    const auto a = *ReceiptDecimal::fromDigits("0100", "00");
    const auto b = *ReceiptDecimal::fromDigits("99", "99");
    EXPECT_GT(a, b);
    EXPECT_EQ(a, *ReceiptDecimal::fromDigits("100", "00"));
    // An empty whole part reads as zero, but a fraction of one digit is refused rather than
    // padded, since "5" could mean 5 or 50 hundredths.
    EXPECT_EQ(ReceiptDecimal::fromDigits("", "05")->text(), "0.05");
    EXPECT_FALSE(ReceiptDecimal::fromDigits("1", "5"));
}

// "Total items 12.00" is passed over although it is larger than 10.80. A line such as "Total incl.
// tax 9.99" counts for the total and not for the tax, which leaves the later VAT line to supply
// 1.66. A first VAT line without an amount ends the search, so "VAT 20% 1.66" after a registration
// number gives no tax.
TEST(ReceiptParser, TotalIsTheLargestAmountOnTotalLines) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> total;
        std::optional<std::string> tax;
    } cases[] = {
        {{"Sub-total 10.00", "Tax 0.80", "Total 10.80", "Total items 12.00"}, "10.80", "0.80"},
        {{"Subtotal 10.00"}, std::nullopt, std::nullopt},
        {{"TOTAL 12.00", "Grand total $ 15.00"}, "$ 15.00", std::nullopt},
        {{"TOTAL 15.00", "Amount due 15.00"}, "15.00", std::nullopt},
        {{"Total incl. tax 9.99"}, "9.99", std::nullopt},
        {{"Total incl. tax 9.99", "VAT 1.66"}, "9.99", "1.66"},
        {{"VAT reg. no. GB123", "VAT 20% 1.66"}, std::nullopt, std::nullopt},
        {{"Tax 5% 0.50 1.05"}, std::nullopt, "1.05"},
        {{"Totally 9.00", "subtotals 3.00"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        std::vector<VisionTextLine> lines;
        for (const auto& text : c.lines) lines.push_back(low(text));
        const auto candidate = parsed(lines);
        EXPECT_EQ(valueOf(candidate.total), c.total);
        EXPECT_EQ(valueOf(candidate.tax), c.tax);
    }
}

// The value is the matched amount alone, while the source text keeps its outer spaces and the
// confidence is the line's own. Parsing leaves the verified flag false.
TEST(ReceiptParser, FieldsCarryTheirLineUnverified) {
    const auto candidate = parsed({low("  Total 10.80 ", 0.42)});
    ASSERT_TRUE(candidate.total);
    EXPECT_EQ(*candidate.total, (ReceiptField{"10.80", "  Total 10.80 ", 0.42, false}));
    EXPECT_TRUE(parsed({}).isEmpty());
}

// "Store 12" holds no date and the due date comes later, so the middle line wins. The time belongs
// to the match and "#42" does not.
TEST(ReceiptParser, DateIsTheMatchedPartOfTheFirstLineWithOne) {
    const auto candidate =
        parsed({low("Store 12"), low("Date: 12/03/2024 14:35 #42"), low("Due 2024-04-01")});
    ASSERT_TRUE(candidate.date);
    EXPECT_EQ(candidate.date->value, "12/03/2024 14:35");
    EXPECT_EQ(candidate.date->sourceText, "Date: 12/03/2024 14:35 #42");
}

// An impossible date does not end the search: 31/02/2023 fits neither day-first nor month-first
// reading, so the next expression is returned. 05/31/2023 passes because it is valid month-first,
// and a letter directly before the digits rules a match out.
TEST(DateDetector, FindsDateExpressions) {
    struct Case {
        std::string text;
        std::optional<std::string> date;
    } cases[] = {
        {"2024-03-12", "2024-03-12"},
        {"on 3.12.24 at noon", "3.12.24"},
        {"12 March 2024", "12 March 2024"},
        {"Mar 5, 2024 at 9:15 pm, thanks", "Mar 5, 2024 at 9:15 pm"},
        {"Tuesday 1st of June", "1st of June"},
        {"05/31/2023", "05/31/2023"},
        {"31/02/2023 then 28/02/2023", "28/02/2023"},
        {"Tel 555 1234", std::nullopt},
        {"Total 12.50", std::nullopt},
        {"13/13/2023", std::nullopt},
        {"A12/03/2024", std::nullopt},
        {"Café", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = firstDateExpression(c.text);
        // The range is a pair of byte offsets with the end excluded: in "on 3.12.24 at noon" it is
        // 3 to 10, which gives a substring of 7 bytes.
        EXPECT_EQ(range
                      ? std::optional<std::string>(c.text.substr(range->first, range->second - range->first))
                      : std::nullopt,
                  c.date);
    }
}

TEST(ReceiptParser, MerchantIsTheFirstPlausibleTopLine) {
    struct Case {
        const char* name;
        std::vector<VisionTextLine> lines;
        std::optional<std::string> merchant;
    } cases[] = {
        {"at the thresholds", {top("Corner Shop", 0.34, 0.3)}, "Corner Shop"},
        {"centre at 0.35", {top("Corner Shop", 0.35)}, std::nullopt},
        {"confidence 0.29", {top("Corner Shop", 0.1, 0.29)}, std::nullopt},
        {"noise, few letters and amounts are passed over",
         {top("Thank you!"), top("Tel 555 1234"), top("Receipts & More"), top("AB"), top("Café 12.50"),
          top("  Blue Bottle  ")},
         "Blue Bottle"},
        {"the date's line is passed over", {top("March 3, 2024"), top("Deli")}, "Deli"},
        {"only the first line's page",
         {top("Page One Cafe", 0.9, 0.9, 1), top("Other", 0.1, 0.9, 0)},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page 1 line stays first because the order is kept. It sits too low at 0.9, and the
        // well-placed line on page 0 must not stand in for it.
        const auto candidate = ReceiptParser::parse(VisionDocument(c.lines, {}, 2, {}, false));
        EXPECT_EQ(valueOf(candidate.merchant), c.merchant);
    }
    // The value is trimmed, but the source text stays as the line was read so that it can still be
    // matched to it.
    const auto spaced = parsed({top("  Blue Bottle  ")});
    ASSERT_TRUE(spaced.merchant);
    EXPECT_EQ(spaced.merchant->sourceText, "  Blue Bottle  ");
}

// "Market 12 March 2024" would pass as a name, but it supplied the date and is therefore skipped
// in favour of "Kiosk".
TEST(ReceiptParser, MerchantMayBeALineWithADateOnlyWhenNoDateWasFound) {
    // Without geometry the document keeps its order: the date line comes first.
    const auto withDate = parsed({top("Market 12 March 2024"), top("Kiosk")});
    EXPECT_EQ(valueOf(withDate.merchant), "Kiosk");
    EXPECT_EQ(valueOf(withDate.date), "12 March 2024");
    EXPECT_EQ(valueOf(parsed({top("Market Hall"), top("Kiosk")}).merchant), "Market Hall");
}

// The fields are set as total, merchant, tax but listed as merchant, total, tax, so the order
// comes from the summary and not from the assignments. The verified flag changes the wording of
// its own field alone.
TEST(ReceiptCandidate, SummaryListsPresentFieldsInOrder) {
    ReceiptCandidate candidate;
    EXPECT_EQ(candidate.summaryText(), "");
    candidate.total = ReceiptField{"$ 15.00", "Total $ 15.00", 0.9, false};
    EXPECT_EQ(candidate.summaryText(), "Total: $ 15.00 (unverified, as read)");
    candidate.total->verified = true;
    candidate.merchant = ReceiptField{"Deli", "Deli", 0.9, false};
    candidate.tax = ReceiptField{"1.05", "Tax 1.05", 0.9, false};
    EXPECT_EQ(candidate.summaryText(),
              "Merchant: Deli (unverified, as read)\nTotal: $ 15.00 (checked by user)\nTax: 1.05 "
              "(unverified, as read)");
}

}  // namespace
}  // namespace moravel::llm
