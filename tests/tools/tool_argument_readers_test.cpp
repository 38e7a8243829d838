/*
 * Checks the readers that turn a tool call's JSON arguments into typed values, above all the exact
 * message each refusal carries. args() builds the argument object from JSON text and failure()
 * runs one reader, returning the message of its error or nothing. The tables pair inputs with
 * messages, where an empty message means the reader must succeed. Two checks run through the file:
 * absent, null and wrongly typed arguments are told apart where the reader does so, and text rules
 * are applied in a fixed order that decides which message wins.
 */
#include "assistant/tool_argument_readers.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "assistant/assistant_error.h"

namespace moravel::assistant {
namespace {

// The JSON has to be an object, since the result is dereferenced without a check. Returning by
// value keeps it usable after the temporary JSONValue is gone.
JSONValue::Object args(const char* json) {
    return *JSONValue::parse(json).objectValue();
}

// The message of the invalid-arguments error `action` throws, or nothing when it succeeds.
std::optional<std::string> failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const AssistantError& error) {
        // Checking the code here spares the tables from doing it. An exception of another type
        // passes through and fails the test.
        EXPECT_EQ(error.code(), AssistantError::Code::invalidArguments);
        return error.text();
    }
    return std::nullopt;
}

// The count is in pieces, not bytes: five times "e" with a combining accent is 5 characters but 15
// bytes.
std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(RejectUnexpectedProperties, NamesTheFirstUnexpectedKeyInCodePointOrder) {
    // The last name is spelled with the single code point U+00E9, while a case below sends "e"
    // followed by U+0301. The two are canonically equivalent, so the names must not be compared
    // byte by byte.
    const ToolArgumentNames allowed{"prompt", "steps", "caf\xC3\xA9"};
    struct Case {
        const char* name;
        std::string arguments;
        std::optional<std::string> message;
    };
    // Forty k and then ten x, so a cut in the wrong place would show an x or too few k in the
    // message.
    const std::string longKey = repeat("k", 40) + repeat("x", 10);
    const Case cases[] = {
        {"empty object passes", "{}", std::nullopt},
        {"allowed keys pass", R"({"prompt":"a","steps":4})", std::nullopt},
        {"canonically equivalent spelling passes", "{\"cafe\xCC\x81\":1}", std::nullopt},
        {"two unexpected keys: the one that sorts first", R"({"zeta":1,"prompt":"a","Beta":2})",
         "unexpected property 'Beta'"},
        {"letter case matters", R"({"Prompt":"a"})", "unexpected property 'Prompt'"},
        {"long key cut to 40 characters", "{\"" + longKey + "\":1}",
         "unexpected property '" + repeat("k", 40) + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { rejectUnexpectedProperties(allowed, args(c.arguments.c_str())); }),
                  c.message);
    }
}

TEST(ReadIntegerArgument, AcceptsIntegralNumbersWithinBounds) {
    struct Case {
        const char* arguments;
        std::optional<std::int64_t> value;
        const char* message;
    };
    // The message depends on the kind of value. A number that is fractional or out of range names
    // the bounds, as with 4.5 or 601, while text, null, a boolean, an array or a missing key gets
    // the shorter one. 4.0 counts as the integer 4.
    const char* bounds = "'steps' must be an integer from 2 to 600";
    const char* notInteger = "'steps' must be an integer";
    const Case cases[] = {
        {R"({"steps":2})", 2, nullptr},
        {R"({"steps":600})", 600, nullptr},
        {R"({"steps":4.0})", 4, nullptr},
        {R"({"steps":1})", std::nullopt, bounds},
        {R"({"steps":601})", std::nullopt, bounds},
        {R"({"steps":4.5})", std::nullopt, bounds},
        {R"({"steps":1e300})", std::nullopt, bounds},
        {R"({"steps":"4"})", std::nullopt, notInteger},
        {R"({"steps":null})", std::nullopt, notInteger},
        {R"({"steps":true})", std::nullopt, notInteger},
        {R"({"steps":[4]})", std::nullopt, notInteger},
        {R"({})", std::nullopt, notInteger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Stays empty when the reader throws, because the assignment is then not reached.
        // Comparing both value and message shows that a case either succeeded or failed as
        // expected.
        std::optional<std::int64_t> value;
        const auto message =
            failure([&] { value = readIntegerArgument("steps", 2, 600, args(c.arguments)); });
        EXPECT_EQ(value, c.value);
        // A null message is turned into an empty optional first, because a std::string must not be
        // built from a null pointer.
        EXPECT_EQ(message, c.message ? std::optional<std::string>(c.message) : std::nullopt);
    }
}

TEST(ReadIntegerArgument, HandlesTheEdgesOfSixtyFourBits) {
    // 9223372036854775808 is 2^63, one above INT64_MAX. Converted to double, INT64_MAX rounds up
    // to that same value, so a bounds check done in doubles would let it through. It must be
    // refused and not wrap to INT64_MIN.
    const auto full = args(R"({"n":-9223372036854775808,"big":9223372036854775808})");
    EXPECT_EQ(readIntegerArgument("n", INT64_MIN, INT64_MAX, full), INT64_MIN);
    EXPECT_EQ(failure([&] { readIntegerArgument("big", INT64_MIN, INT64_MAX, full); }),
              "'big' must be an integer from -9223372036854775808 to 9223372036854775807");
}

TEST(TextArgumentReaders, TellAbsentNullAndWrongKindsApart) {
    struct Case {
        const char* name;
        std::function<void()> read;
        std::optional<std::string> message;
    };
    // "null" is the name of a key whose value is null, whereas "absent" is in no key at all.
    // Optional readers treat the two alike, but the required reader gives each its own message.
    const auto arguments = args(R"({"null":null,"empty":"","number":1,"text":"hi","flag":false})");
    std::optional<std::string> optionalText;
    std::optional<bool> flag;
    const Case cases[] = {
        {"optional absent is none",
         [&] { optionalText = readOptionalTextArgument("absent", 10, false, arguments); }, std::nullopt},
        {"optional null is none",
         [&] { optionalText = readOptionalTextArgument("null", 10, false, arguments); }, std::nullopt},
        {"optional empty is refused", [&] { readOptionalTextArgument("empty", 10, false, arguments); },
         "'empty' must not be empty"},
        {"optional number is refused", [&] { readOptionalTextArgument("number", 10, false, arguments); },
         "'number' must be a string"},
        {"required absent", [&] { readRequiredTextArgument("absent", 10, false, arguments); },
         "'absent' is required"},
        {"required null", [&] { readRequiredTextArgument("null", 10, false, arguments); },
         "'null' must not be null"},
        {"required number", [&] { readRequiredTextArgument("number", 10, false, arguments); },
         "'number' must be a string"},
        {"bool from a number", [&] { readOptionalBoolArgument("number", arguments); },
         "'number' must be a boolean"},
        {"bool from a text", [&] { readOptionalBoolArgument("text", arguments); },
         "'text' must be a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled before each case, so a reader that is meant to return nothing must really
        // overwrite it; a leftover empty value would hide a reader that did not run.
        optionalText = "unset";
        EXPECT_EQ(failure(c.read), c.message);
        if (!c.message) EXPECT_EQ(optionalText, std::nullopt);
    }
    EXPECT_EQ(readRequiredTextArgument("text", 10, false, arguments), "hi");
    // This compares an optional with false, and an empty optional would not be equal, so a flag
    // set to false stays distinct from one that was not given.
    EXPECT_EQ(readOptionalBoolArgument("flag", arguments), false);
    EXPECT_EQ(readOptionalBoolArgument("null", arguments), std::nullopt);
    EXPECT_EQ(readOptionalBoolArgument("absent", arguments), std::nullopt);
}

TEST(ValidateTextArgument, AppliesItsChecksInOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::int64_t maxLength;
        bool allowsLineBreaks;
        const char* message;  // nullptr: passes unchanged
    };
    // Three emoji of 4 bytes and two joiners of 3 make 18 bytes that count as one character.
    // Repeated 112 times it is far below 500 characters but has 2,016 bytes, and is refused with
    // the same message, so length is limited in bytes as well.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    // Where several rules apply, the message shows which comes first: a line feed in single-line
    // text is reported as a control character, and just the line separator gets the single-line
    // message. "hello " with a combining accent ends in a character that begins with a space, so
    // it counts as trailing whitespace. The letter z after an escape is not a hex digit, so it
    // ends the escape.
    const Case cases[] = {
        {"spaces only", "   ", 10, true, "'k' must not be empty"},
        {"line breaks and no-break space only", "\n\t\xC2\xA0\xE2\x80\xA8", 10, true,
         "'k' must not be empty"},
        {"500 characters", repeat("a", 500), 500, false, nullptr},
        {"501 characters", repeat("a", 501), 500, false, "'k' exceeds 500 characters"},
        {"few characters but too many bytes", repeat(family, 112), 500, false, "'k' exceeds 500 characters"},
        {"combining marks count with their base", repeat("e\xCC\x81", 5), 5, false, nullptr},
        {"leading space, single line", " hello", 10, false, "'k' must not start or end with whitespace"},
        {"trailing space, single line", "hello ", 10, false, "'k' must not start or end with whitespace"},
        {"last character starts with a space", "hello \xCC\x81", 10, false,
         "'k' must not start or end with whitespace"},
        {"leading space, multi-line", " hello", 10, true, nullptr},
        {"line feed, single line", "one\ntwo", 10, false, "'k' contains control characters"},
        {"line feed, multi-line", "one\ntwo", 10, true, nullptr},
        {"tab and carriage return, multi-line", "a\tb\r\nc", 10, true, nullptr},
        {"bell, multi-line", "a\x07z", 10, true, "'k' contains control characters"},
        {"bell, single line", "a\x07z", 10, false, "'k' contains control characters"},
        {"line separator, single line", "a\xE2\x80\xA8z", 10, false, "'k' must be a single line"},
        {"line separator, multi-line", "a\xE2\x80\xA8z", 10, true, nullptr},
        {"right-to-left override", "a\xE2\x80\xAEz", 10, false,
         "'k' contains directional formatting characters"},
        {"byte order mark", "a\xEF\xBB\xBFz", 10, true, "'k' contains directional formatting characters"},
        {"arabic letter mark", "a\xD8\x9Cz", 10, false, "'k' contains directional formatting characters"},
        {"private use", "a\xEE\x80\x80z", 10, false, "'k' contains invalid characters"},
        {"supplementary private use", "a\xF3\xB0\x80\x80z", 10, false, "'k' contains invalid characters"},
        {"unassigned", "a\xCD\xB8z", 10, false, "'k' contains invalid characters"},        // U+0378
        {"noncharacter", "a\xEF\xB7\x90z", 10, false, "'k' contains invalid characters"},  // U+FDD0 is Cn
        {"ill-formed UTF-8", "a\xFFz", 10, false, "'k' contains invalid characters"},
        {"zero-width joiner and space pass", "a\xE2\x80\x8D\xE2\x80\x8Bz", 10, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        const auto message =
            failure([&] { result = validateTextArgument(c.text, "k", c.maxLength, c.allowsLineBreaks); });
        if (c.message) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_EQ(message, std::nullopt);
            // Accepted text must come back byte for byte: " hello" keeps its leading space in
            // multi-line mode, and combining sequences are not rewritten.
            EXPECT_EQ(result, c.text);
        }
    }
}

}  // namespace
}  // namespace moravel::assistant
