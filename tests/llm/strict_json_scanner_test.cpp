/*
 * Checks which byte strings count as exactly one JSON value under rules stricter than many readers
 * apply. A table pairs inputs with the expected verdict, and separate tests cover nesting made of
 * objects and very large inputs. The scanner answers with yes or no and keeps no state between
 * calls, so the cases do not depend on their order.
 */
#include "llm/strict_json_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace moravel::llm {
namespace {

// Wraps the number 1 in the given count of arrays, so a depth of 2 gives [[1]].
std::string nestedArrays(int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(StrictJSONScanner, AcceptsAndRefuses) {
    struct Case {
        std::string input;
        bool expected;
    };
    const Case cases[] = {
        {R"({"a":"line\nbreak","b":[1,2,{"c":null}]})", true},
        {"{\"a\":\"raw\nbreak\"}", false},
        {"{\"a\":\"raw\ttab\"}", false},
        {" \t\r\n{} \t\r\n", true},
        {"\xEF\xBB\xBF{}", false},
        {"\f{}", false},
        {"{}\v", false},
        {"", false},
        {" \n ", false},
        {"1 2", false},
        {"{}{}", false},
        {"-", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"0x10", false},
        {"-0", true},
        {"0.5e-3", true},
        {"1E+2", true},
        {"1e999", false},
        {"-1e999", false},
        {R"({"a":1,"a":2})", false},
        {R"({"a":1,"\u0061":2})", false},
        // "é" precomposed and as e with a combining accent are one key.
        {"{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", false},
        {R"([{"a":1},{"a":2}])", true},
        {nestedArrays(32), true},
        {nestedArrays(33), false},
        {R"("\uD83D\uDE00")", true},
        {R"("\uD83D")", false},
        {R"("\uDE00")", false},
        {R"("\uD83Dx")", false},
        {R"("\q")", false},
        {"\"\x7F\xFF\xC0\"", true},
        {"tru", false},
        {"nul", false},
        {"falsey", false},
        {"true \n", true},
        {"[1,]", false},
        {"[,1]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {"\"unterminated", false},
        {"[1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(isSingleJSONValue(c.input), c.expected);
    }
}

TEST(StrictJSONScanner, ObjectsCountTowardsDepth) {
    std::string deep;
    // Builds 32 objects inside one another, the deepest nesting allowed; the wrapper in the last
    // check makes it 33.
    for (int i = 0; i < 32; ++i) deep += "{\"k\":";
    deep += "1" + std::string(32, '}');
    EXPECT_TRUE(isSingleJSONValue(deep));
    EXPECT_FALSE(isSingleJSONValue("{\"k\":" + deep + "}"));
}

TEST(StrictJSONScanner, HugeFlatInputIsLinearNotRecursive) {
    // Deep nesting is refused at the limit rather than recursing to the end.
    EXPECT_FALSE(isSingleJSONValue(std::string(1'000'000, '[')));
    std::string wide = "[";
    // Gives 200,001 elements at depth 1, so length alone must not trip the nesting limit.
    for (int i = 0; i < 200'000; ++i) wide += "1,";
    wide += "1]";
    EXPECT_TRUE(isSingleJSONValue(wide));
}

}  // namespace
}  // namespace moravel::llm
