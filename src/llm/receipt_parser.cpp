/*
 * Reads a receipt's merchant, date, total and tax out of recognised text lines by pattern
 * matching. parse looks for total and tax first, then the date, and last the merchant, because
 * that search passes over the line the date came from. The patterns are compiled once and shared,
 * while parse owns its Matchers and binds them to one line after another through MatchText. Match
 * offsets are UTF-8 byte offsets, so groups are cut straight from the line's string. Amounts are
 * held and compared as digit strings, and dates must exist in the calendar.
 */
#include "llm/receipt_parser.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

#include "assistant/utf8_text.h"

namespace moravel::llm {

namespace {

// One compiled pattern, made on first use and shared read-only by every parse.
std::unique_ptr<icu::RegexPattern> compile(std::string_view source, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       source.data(), static_cast<std::int32_t>(source.size()))),
                                   flags, where, status));
    // The sources are constants in the code, so a failure here is a programming error and not bad
    // input.
    if (U_FAILURE(status)) throw std::logic_error("compile: bad built-in pattern");
    return pattern;
}

// Group 2 holds the units with their grouping, group 4 the two decimals: "1.234,56" gives "1.234"
// and "56". The lookarounds keep a match from starting or ending inside a longer number, so
// "12.345" yields nothing.
const icu::RegexPattern& amountPattern() {
    static const auto pattern =
        compile(R"((?<![\d.,])([$€£¥]\s?)?(\d{1,3}(?:[,. ]\d{3})*|\d+)([.,])(\d{2})(?![\d]))", 0);
    return *pattern;
}

const icu::RegexPattern& totalPattern() {
    static const auto pattern = compile(R"(\b(grand\s+total|total\s+due|amount\s+due|balance\s+due|total)\b)",
                                        UREGEX_CASE_INSENSITIVE);
    return *pattern;
}

// Needed for spellings such as "Sub-Total", where the second half is a word of its own and so
// matches totalPattern as well.
const icu::RegexPattern& subtotalPattern() {
    static const auto pattern = compile(
        R"(\b(sub\s*-?\s*total|total\s+savings|items?\s+total|total\s+items?)\b)", UREGEX_CASE_INSENSITIVE);
    return *pattern;
}

const icu::RegexPattern& taxPattern() {
    static const auto pattern = compile(R"(\b(tax|vat|gst|hst|mwst)\b)", UREGEX_CASE_INSENSITIVE);
    return *pattern;
}

// The last alternative catches digits grouped like a phone number, such as 555-0100.
const icu::RegexPattern& merchantNoisePattern() {
    static const auto pattern =
        compile(R"((receipt|invoice|welcome|thank|tel|phone|www\.|https?:|@|\d{3}[-. ]\d{3,4}))",
                UREGEX_CASE_INSENSITIVE);
    return *pattern;
}

// Each spelling begins with the three letters monthFromName looks up; an added name has to keep to
// that.
constexpr std::string_view monthNames =
    "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|"
    "oct(?:ober)?|nov(?:ember)?|dec(?:ember)?";

// Dates are found by shape here and checked as calendar dates afterwards.
const icu::RegexPattern& datePattern() {
    // Four shapes are tried in order: year first, three numbers, day before month name, month name
    // before day. The back references demand the same separator twice, so "3/4-2024" is no date. A
    // time of day behind the date becomes part of the match.
    static const auto pattern = [] {
        const std::string month = "(?:" + std::string(monthNames) + ")";
        const std::string year4 = "(?:19|20)[0-9]{2}";
        const std::string ordinal = "(?:st|nd|rd|th)?";
        const std::string source =
            R"((?<![\p{L}\p{N}])(?:)"
            "(?<isoYear>" +
            year4 +
            R"()(?<isoSep>[-/.])(?<isoMonth>[0-9]{1,2})\k<isoSep>(?<isoDay>[0-9]{1,2}))"
            R"(|(?<first>[0-9]{1,2})(?<sep>[-/.])(?<second>[0-9]{1,2})\k<sep>(?<year>(?:19|20)?[0-9]{2}))"
            R"(|(?<dayFirst>[0-9]{1,2}))" +
            ordinal + R"(\.?\s+(?:of\s+)?(?<monthAfter>)" + month + R"()\.?(?:,?\s+(?<yearAfterMonth>)" +
            year4 + "))?" + R"(|(?<monthFirst>)" + month + R"()\.?\s+(?<dayAfter>[0-9]{1,2}))" + ordinal +
            R"((?:,?\s+(?<yearAfterDay>)" + year4 + "))?" +
            R"()(?:(?:,?\s+|T|\s+at\s+)(?:[01]?[0-9]|2[0-3]):[0-5][0-9](?::[0-5][0-9])?(?:\s?[ap]\.?m\.?)?)?)"
            R"((?![\p{L}\p{N}]))";
        return compile(source, UREGEX_CASE_INSENSITIVE);
    }();
    return *pattern;
}

// A UTF-8 text for the regular-expression matchers; match offsets are byte offsets.
class MatchText {
public:
    // The UText reads the caller's bytes without copying them, so the string must outlive this
    // object.
    explicit MatchText(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
        if (U_FAILURE(status)) text_ = utext_openUTF8(nullptr, "", 0, &status);
    }
    ~MatchText() { utext_close(text_); }
    MatchText(const MatchText&) = delete;
    MatchText& operator=(const MatchText&) = delete;

    UText* get() const { return text_; }

private:
    UText* text_ = nullptr;
};

// Holds the changing state of one search, which is why the shared patterns can stay constant. Each
// new find or on replaces the previous match, so groups have to be read before it.
class Matcher {
public:
    explicit Matcher(const icu::RegexPattern& pattern) {
        UErrorCode status = U_ZERO_ERROR;
        matcher_.reset(pattern.matcher(status));
        if (U_FAILURE(status)) throw std::runtime_error("Matcher: out of memory");
    }

    // Starts matching on `text`, which must outlive the matches.
    Matcher& on(const MatchText& text) {
        matcher_->reset(text.get());
        return *this;
    }
    bool find() { return matcher_->find(); }
    // Lookbehinds still see the text before the offset, so starting in the middle of a number does
    // not make its tail a match.
    bool findFrom(std::size_t offset) {
        UErrorCode status = U_ZERO_ERROR;
        return matcher_->find(static_cast<std::int64_t>(offset), status) && U_SUCCESS(status);
    }
    bool matches(const MatchText& text) { return on(text).find(); }

    // The byte range of a group; empty (npos) when the group took no part.
    std::pair<std::size_t, std::size_t> range(std::int32_t group = 0) const {
        UErrorCode status = U_ZERO_ERROR;
        const std::int64_t start = matcher_->start64(group, status);
        const std::int64_t end = matcher_->end64(group, status);
        if (U_FAILURE(status) || start < 0) return {std::string_view::npos, std::string_view::npos};
        return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
    }
    // An unused group comes out empty, which is how isCalendarMatch tells the alternatives apart.
    std::string_view group(std::string_view text, std::int32_t group) const {
        const auto [start, end] = range(group);
        return start == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
    }
    std::int32_t groupNumber(const char* name) const {
        UErrorCode status = U_ZERO_ERROR;
        return matcher_->pattern().groupNumberFromName(name, -1, status);
    }

private:
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Expects ASCII digits only; the date groups have at most four, so the value cannot overflow.
int numberOf(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// Lists the readable amounts from left to right. Both text arguments must be the same bytes, as
// offsets found in one are used to cut the other.
std::vector<ReceiptAmount> amountsWith(Matcher& matcher, std::string_view text, const MatchText& matchText) {
    std::vector<ReceiptAmount> found;
    matcher.on(matchText);
    while (matcher.find()) {
        std::string units;
        bool readable = true;
        // Grouping marks are dropped: "1,234.56" leaves the units "1234", while the returned text
        // keeps the spelling of the receipt.
        for (char c : matcher.group(text, 2)) {
            if (isAsciiDigit(c)) {
                units += c;
            } else if (c != ',' && c != '.' && c != ' ') {
                readable = false;  // a digit of another script
            }
        }
        auto value = readable ? ReceiptDecimal::fromDigits(units, matcher.group(text, 4)) : std::nullopt;
        // Amounts with digits of another script are skipped; fromDigits makes the same check on
        // the decimals.
        if (!value) continue;
        std::string_view whole = matcher.group(text, 0);
        while (!whole.empty() && (whole.front() == ' ' || whole.front() == '\t')) whole.remove_prefix(1);
        while (!whole.empty() && (whole.back() == ' ' || whole.back() == '\t')) whole.remove_suffix(1);
        found.push_back({std::string(whole), std::move(*value)});
    }
    return found;
}

int daysInMonth(int month, int year) {
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Zero days make isCalendarDate refuse every day, which also covers the 0 monthFromName
    // returns for an unknown name.
    if (month < 1 || month > 12) return 0;
    // Year 0 stands for a date without a year, so 29 February is accepted there. With a year the
    // Gregorian rule applies: 28 days in 1900, 29 in 2000.
    if (month == 2 && year > 0 && !(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 28;
    return days[month - 1];
}

bool isCalendarDate(int day, int month, int year) {
    return day >= 1 && day <= daysInMonth(month, year);
}

int monthFromName(std::string_view name) {
    static constexpr std::string_view prefixes[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string lower;
    for (char c : name.substr(0, 3)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (int i = 0; i < 12; ++i) {
        if (lower == prefixes[i]) return i + 1;
    }
    return 0;  // a letter of another script that folds to ASCII: no month
}

// The numbers of the named groups, so the pattern can change without renumbering. They are filled
// by position in firstDateExpression, so the order of the fields must match the order there.
struct DateGroups {
    std::int32_t isoYear, isoMonth, isoDay, first, second, year, dayFirst, monthAfter, yearAfterMonth,
        monthFirst, dayAfter, yearAfterDay;
};

bool isCalendarMatch(const Matcher& matcher, const DateGroups& g, std::string_view text) {
    auto number = [&](std::int32_t group) {
        const auto digits = matcher.group(text, group);
        for (char c : digits) {
            if (!isAsciiDigit(c)) return -1;
        }
        // An absent group counts as 0, which for a year means that none was given.
        return digits.empty() ? 0 : numberOf(digits);
    };
    if (!matcher.group(text, g.isoYear).empty()) {
        return isCalendarDate(number(g.isoDay), number(g.isoMonth), number(g.isoYear));
    }
    if (!matcher.group(text, g.first).empty()) {
        int year = number(g.year);
        // Two-digit years belong to this century: 24 becomes 2024.
        if (year < 100) year += 2000;
        const int a = number(g.first);
        const int b = number(g.second);
        // Day and month may stand in either order, and one valid reading is enough: 13/04/24 and
        // 04/13/24 pass, 13/13/24 does not.
        return isCalendarDate(a, b, year) || isCalendarDate(b, a, year);
    }
    if (!matcher.group(text, g.dayFirst).empty()) {
        return isCalendarDate(number(g.dayFirst), monthFromName(matcher.group(text, g.monthAfter)),
                              number(g.yearAfterMonth));
    }
    return isCalendarDate(number(g.dayAfter), monthFromName(matcher.group(text, g.monthFirst)),
                          number(g.yearAfterDay));
}

std::size_t letterCount(std::string_view text) {
    std::size_t letters = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()),
                c);
        // Malformed bytes give a negative value and are not counted, though the index still moves
        // on. Combining marks count like letters.
        if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK))) ++letters;
    }
    return letters;
}

// Keeps the full source line beside the value, which the merchant search later compares; fields
// start out unverified.
ReceiptField fieldFrom(std::string value, const VisionTextLine& line) {
    return {std::move(value), line.text, line.confidence, false};
}

}  // namespace

// Joins units and decimals into one digit string counted in hundredths, so long amounts cannot
// overflow. Leading zeros are removed, as the ordering relies on it: "007" and "50" become "750".
std::optional<ReceiptDecimal> ReceiptDecimal::fromDigits(std::string_view units,
                                                         std::string_view hundredths) {
    if (hundredths.size() != 2) return std::nullopt;
    std::string digits = std::string(units) + std::string(hundredths);
    for (char c : digits) {
        if (!isAsciiDigit(c)) return std::nullopt;
    }
    const auto firstNonZero = digits.find_first_not_of('0');
    ReceiptDecimal decimal;
    if (firstNonZero != std::string::npos) decimal.hundredths_ = digits.substr(firstNonZero);
    return decimal;
}

std::string ReceiptDecimal::text() const {
    // Padding to three digits keeps one in front of the point: "5" becomes "005" and reads 0.05.
    const std::string padded =
        hundredths_.size() < 3 ? std::string(3 - hundredths_.size(), '0') + hundredths_ : hundredths_;
    return padded.substr(0, padded.size() - 2) + "." + padded.substr(padded.size() - 2);
}

std::strong_ordering operator<=>(const ReceiptDecimal& lhs, const ReceiptDecimal& rhs) {
    // Without leading zeros the longer string is the larger number, so "1000" beats "999"; at
    // equal length, text order is numeric order.
    if (lhs.hundredths_.size() != rhs.hundredths_.size())
        return lhs.hundredths_.size() <=> rhs.hundredths_.size();
    return lhs.hundredths_.compare(rhs.hundredths_) <=> 0;
}

// Missing fields leave no line, and the result is empty when none was found.
std::string ReceiptCandidate::summaryText() const {
    std::string out;
    auto add = [&](std::string_view label, const std::optional<ReceiptField>& field) {
        if (!field) return;
        if (!out.empty()) out += '\n';
        out += std::string(label) + ": " + field->value + " (" +
               (field->verified ? "checked by user" : "unverified, as read") + ")";
    };
    add("Merchant", merchant);
    add("Date", date);
    add("Total", total);
    add("Tax", tax);
    return out;
}

// Returns the byte range of the first match that is a real date, including a time matched behind
// it.
std::optional<std::pair<std::size_t, std::size_t>> firstDateExpression(std::string_view text) {
    Matcher matcher(datePattern());
    const DateGroups groups{matcher.groupNumber("isoYear"),        matcher.groupNumber("isoMonth"),
                            matcher.groupNumber("isoDay"),         matcher.groupNumber("first"),
                            matcher.groupNumber("second"),         matcher.groupNumber("year"),
                            matcher.groupNumber("dayFirst"),       matcher.groupNumber("monthAfter"),
                            matcher.groupNumber("yearAfterMonth"), matcher.groupNumber("monthFirst"),
                            matcher.groupNumber("dayAfter"),       matcher.groupNumber("yearAfterDay")};
    const MatchText matchText(text);
    matcher.on(matchText);
    std::size_t from = 0;
    while (from <= text.size() && matcher.findFrom(from)) {
        const auto whole = matcher.range();
        if (isCalendarMatch(matcher, groups, text)) return whole;
        // Not a calendar date: look again from the next scalar.
        auto next = static_cast<std::int32_t>(whole.first);
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next,
                static_cast<std::int32_t>(text.size()), c);
        // Going on behind the whole match could miss a date that begins inside it: in "45 mar 12
        // 2024" the rejected "45 mar" hides "mar 12 2024". Moving by a whole scalar keeps the
        // offset on a character boundary.
        from = static_cast<std::size_t>(next);
    }
    return std::nullopt;
}

namespace ReceiptParser {

std::vector<ReceiptAmount> amounts(std::string_view text) {
    Matcher matcher(amountPattern());
    const MatchText matchText(text);
    return amountsWith(matcher, text, matchText);
}

// The same Matchers serve all lines, so the results of one line must be copied out before the next
// is bound. Fields that are not found stay unset.
ReceiptCandidate parse(const VisionDocument& document) {
    ReceiptCandidate candidate;
    Matcher amount(amountPattern());
    Matcher total(totalPattern());
    Matcher subtotal(subtotalPattern());
    Matcher tax(taxPattern());
    Matcher noise(merchantNoisePattern());

    std::optional<ReceiptAmount> bestTotal;
    const VisionTextLine* bestTotalLine = nullptr;
    bool taxLineSeen = false;
    for (const auto& line : document.lines) {
        const MatchText text(line.text);
        const bool totalLine = total.matches(text);
        if (totalLine && !subtotal.matches(text)) {
            for (auto& found : amountsWith(amount, line.text, text)) {
                // The largest amount on any total line wins, and the earlier one on a tie: 12.50
                // after "Total" gives way to 13.75 after "Grand Total".
                if (!bestTotal || found.value > bestTotal->value) {
                    bestTotal = std::move(found);
                    bestTotalLine = &line;
                }
            }
        }
        // Only the first tax line counts, amount or not; a line naming a total is no tax line.
        if (!taxLineSeen && !totalLine && tax.matches(text)) {
            taxLineSeen = true;
            auto found = amountsWith(amount, line.text, text);
            // The last amount is taken because a rate may come first: "VAT 20.00% 3.10" gives
            // 3.10.
            if (!found.empty()) candidate.tax = fieldFrom(found.back().text, line);
        }
    }
    if (bestTotal) candidate.total = fieldFrom(bestTotal->text, *bestTotalLine);

    for (const auto& line : document.lines) {
        if (const auto range = firstDateExpression(line.text)) {
            candidate.date = fieldFrom(line.text.substr(range->first, range->second - range->first), line);
            break;
        }
    }

    if (!document.lines.empty()) {
        // Only the page of the first line is searched for the merchant.
        const std::int64_t page = document.lines.front().page;
        for (const auto& line : document.lines) {
            // The negated comparisons also reject a position or confidence that is not a number.
            if (line.page != page || !(line.box.midY() < 0.35) || !(line.confidence >= 0.3) ||
                letterCount(line.text) < 3) {
                continue;
            }
            const MatchText text(line.text);
            if (!amountsWith(amount, line.text, text).empty() || noise.matches(text)) continue;
            // Compares texts, so any other line reading the same as the date's line is passed over
            // too.
            if (candidate.date && line.text == candidate.date->sourceText) continue;
            candidate.merchant =
                fieldFrom(std::string(assistant::trimWhitespaceAndNewlines(line.text)), line);
            break;
        }
    }
    return candidate;
}

}  // namespace ReceiptParser

}  // namespace moravel::llm
