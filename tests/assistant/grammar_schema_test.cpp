/*
 * Checks how a JSON Schema for tool parameters is turned into grammar rules, and how a schema that
 * cannot be expressed is refused. The tests parse schema text, make a new build context, call a
 * compile function and compare two results: the returned expression, which is meant to be placed
 * inside a larger rule, and the rules collected in the context. Compile calls append to that
 * context, so a case that shared one would also see the rules of the case before it. Rules are
 * compared as exact text, so a change in spacing, rule naming or emission order in the compiler
 * shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/assistant_error.h"
#include "assistant/schema_grammar.h"

namespace moravel::assistant {
namespace {

// Malformed schema text throws here, outside the try block of refusalOf, so a typo in a case fails
// the test instead of passing as a refusal.
JSONValue json(std::string_view text) {
    return JSONValue::parse(text);
}

// The tool name is fixed because refusal messages quote it: the expected messages below contain
// calendar.search.
SchemaGrammarContext context(GrammarDialect dialect = GrammarDialect::json, bool asciiOnly = false) {
    SchemaGrammarContext result;
    result.toolName = "calendar.search";
    result.dialect = dialect;
    result.asciiOnly = asciiOnly;
    return result;
}

// The refusal message of a tool's parameters, or a marker when nothing was refused.
std::string refusalOf(const JSONValue& parameters) {
    SchemaGrammarContext build = context();
    try {
        // The returned expression is dropped, since only the refusal matters. The name passed in
        // becomes the start of the path in the message, and a property adds its index, so the
        // first property is reported as t0-args-0.
        compileObjectSchemaRule(build, parameters, "t0-args", true);
    } catch (const AssistantError& error) {
        // The code is checked here so that the cases need not list it. An exception of another
        // type is not caught and fails the test.
        EXPECT_EQ(error.code(), AssistantError::Code::unavailable);
        return error.errorDescription();
    }
    return "<compiled>";
}

// Parameters holding one property "p" with the given schema.
JSONValue withProperty(std::string_view property) {
    // The property text is pasted in as it stands, so it must be JSON itself; passing 5 gives a
    // property whose schema is a number. The outer object is valid and closed, so a refusal can
    // only come from the property.
    return json(R"({"type":"object","additionalProperties":false,"properties":{"p":)" +
                std::string(property) + "}}");
}

// Where a schema has more than one fault, the expected reason also fixes which check wins. In the
// first case the properties a, b and c have the indexes 0, 1 and 2, so the bad third one is
// reported as t0-args-2.
TEST(GrammarSchemaRefusal, EveryReasonNamesPathAndTool) {
    struct Case {
        std::string schema;
        std::string reason;
    };
    // The braces are left out so that a case can add its own members after these two.
    const std::string closed = R"("type":"object","additionalProperties":false)";
    // On its own this variant is valid: kind is required and its enum has one value. Listed twice,
    // it gives two variants with the same value for kind, which nothing can tell apart.
    const std::string variantA =
        R"({"additionalProperties":false,"properties":{"kind":{"enum":["a"]}},"required":["kind"]})";
    // The length limits are tried at their edges: 2147483648 is one more than the largest signed
    // 32-bit integer, 1.5 is not whole and -1 is negative. Contradictory bounds are a separate
    // reason, because 5 and 2 are both valid alone and only clash as minimum and maximum.
    const Case cases[] = {
        {R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"anyOf":[]}}})",
         "t0-args-2 uses anyOf"},
        {withProperty("5").jsonText(), "t0-args-0 is not a schema object"},
        {R"([1])", "t0-args is not a schema object"},
        {R"({"additionalProperties":false})", "t0-args is not of type object"},
        {R"({"type":["object"],"additionalProperties":false})", "t0-args is not of type object"},
        {R"({"type":"object","oneOf":[)" + variantA + R"(],"properties":{}})",
         "t0-args combines oneOf with properties"},
        {R"({"type":"object","oneOf":[)" + variantA + R"(],"items":{},"enum":[1]})",
         "t0-args combines oneOf with enum"},
        {R"({"type":"object","oneOf":[]})", "t0-args has an empty or non-array oneOf"},
        {R"({"type":"object","oneOf":[)" + variantA + "," + variantA + "]}",
         "t0-args oneOf variants are not discriminated by a required single-value enum property"},
        {withProperty(R"({"enum":[]})").jsonText(), "t0-args-0 has an empty or non-array enum"},
        {withProperty(R"({"enum":"a"})").jsonText(), "t0-args-0 has an empty or non-array enum"},
        {withProperty(R"({"enum":["a",{}]})").jsonText(), "t0-args-0 has a non-scalar enum value"},
        {withProperty(R"({})").jsonText(), "t0-args-0 has no type"},
        {withProperty(R"({"type":7})").jsonText(), "t0-args-0 has no type"},
        {withProperty(R"({"type":["string",1]})").jsonText(), "t0-args-0 has a non-string type"},
        {withProperty(R"({"type":[]})").jsonText(), "t0-args-0 has an empty type list"},
        {withProperty(R"({"type":"date"})").jsonText(), "t0-args-0 has unsupported type date"},
        {withProperty(R"({"type":"array"})").jsonText(), "t0-args-0 has no items schema"},
        {withProperty(R"({"type":"array","items":{"type":"string"},"minItems":3,"maxItems":2})").jsonText(),
         "t0-args-0 has contradictory array bounds"},
        {withProperty(R"({"type":"string","minLength":5,"maxLength":2})").jsonText(),
         "t0-args-0 has contradictory string bounds"},
        {withProperty(R"({"type":"string","maxLength":2147483648})").jsonText(),
         "t0-args-0 has invalid maxLength"},
        {withProperty(R"({"type":"string","maxLength":1.5})").jsonText(), "t0-args-0 has invalid maxLength"},
        {withProperty(R"({"type":"string","minLength":-1})").jsonText(), "t0-args-0 has invalid minLength"},
        {withProperty(R"({"type":"array","items":{"type":"string"},"minItems":"5"})").jsonText(),
         "t0-args-0 has invalid minItems"},
        {R"({"type":"object"})", "t0-args does not set additionalProperties to false"},
        {R"({"type":"object","additionalProperties":0})",
         "t0-args does not set additionalProperties to false"},
        {withProperty(R"({"type":"object","additionalProperties":true})").jsonText(),
         "t0-args-0-object does not set additionalProperties to false"},
        {"{" + closed + R"(,"properties":[]})", "t0-args has non-object properties"},
        {"{" + closed + R"(,"properties":{"a":{"type":"string"}},"required":"a"})",
         "t0-args has non-array required"},
        {"{" + closed + R"(,"required":["a"]})", "t0-args requires an undeclared property"},
        {"{" + closed + R"(,"properties":{"a":{"type":"string"}},"required":[1]})",
         "t0-args requires an undeclared property"},
        // The first unsupported keyword in code point order decides.
        {R"({"type":"object","anyOf":[],"allOf":[]})", "t0-args uses allOf"},
        {withProperty(R"({"anyOf":[],"not":{}})").jsonText(), "t0-args-0 uses anyOf"},
        {withProperty(R"({"then":{},"$ref":"#"})").jsonText(), "t0-args-0 uses $ref"},
        // An invalid item schema is reported before the array's own bounds are read.
        {withProperty(R"({"type":"array","items":{"type":"nope"},"maxItems":-1})").jsonText(),
         "t0-args-0-array-item has unsupported type nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        EXPECT_EQ(
            refusalOf(json(c.schema)),
            "The parameter schema of calendar.search cannot be enforced while sampling: " + c.reason + ".");
    }
}

// A type list may repeat a name, and each repeat compiles the nested schemas again: a few
// hundred bytes of schema would otherwise make gigabytes of rules.
TEST(GrammarSchemaRefusal, RepeatedTypesCannotGrowTheGrammarWithoutBound) {
    // Each pair holds the text before and after an inner schema. Two equal names in the type list
    // compile the inner schema twice per level, so 20 levels would ask for 2 to the power of 20,
    // or 1,048,576, copies of the string schema in the middle.
    const std::pair<const char*, const char*> nestings[] = {
        {R"({"type":["array","array"],"items":)", "}"},
        {R"({"type":["object","object"],"additionalProperties":false,"required":["a"],"properties":{"a":)",
         "}}"},
    };
    for (const auto& [open, close] : nestings) {
        SCOPED_TRACE(open);
        std::string schema = R"({"type":"string"})";
        // Each pass wraps the schema once more from the outside. The text grows by a fixed amount
        // per level while the number of compiled copies doubles.
        for (int depth = 0; depth < 20; ++depth) schema = open + schema + close;
        // Declared outside the try block so that its byte count can still be read after the
        // refusal.
        SchemaGrammarContext build = context();
        std::string message;
        try {
            compileObjectSchemaRule(build, withProperty(schema), "t0-args", true);
        } catch (const AssistantError& error) {
            message = error.errorDescription();
        }
        // Which nested rule crosses the limit is left open, so only the start of the path and the
        // end of the sentence are compared. If nothing is thrown, the message stays empty and both
        // checks fail.
        EXPECT_TRUE(message.starts_with(
            "The parameter schema of calendar.search cannot be enforced while sampling: t0-args-0-"))
            << message;
        EXPECT_TRUE(message.ends_with(" makes the grammar too large.")) << message;
        // The bound is twice the limit and not the limit itself, so some overshoot is tolerated.
        // What counts is that compiling stops soon after the limit is crossed and not after the
        // copies have been made.
        EXPECT_LT(build.ruleBytes, 2 * maximumGrammarRuleBytes);
    }
}

// Without properties there is nothing to chain, so the whole object fits into the returned
// expression. The JSON form allows whitespace after each brace through ws; the Gemma form allows
// none.
TEST(GrammarSchemaObject, EmptyClosedObjectAddsNoRule) {
    const JSONValue schema = json(R"({"type":"object","additionalProperties":false})");
    for (auto [dialect, expected] : {std::pair{GrammarDialect::json, R"("{" ws "}" ws)"},
                                     std::pair{GrammarDialect::gemma, R"("{" "}")"}}) {
        SchemaGrammarContext build = context(dialect);
        EXPECT_EQ(compileObjectSchemaRule(build, schema, "t0-args", true), expected);
        EXPECT_TRUE(build.rules.empty());
    }
}

// Each position in the chain has two rules. The rest rule applies when a member has already been
// written, so it begins with a comma; the first rule applies when none has. Required a moves ahead
// of b and gets index 0. From first0 the output is a, then rest1 may add a comma and b, so both
// {"a":1} and {"a":1,"b":true} match.
TEST(GrammarSchemaObject, ChainRulesForRequiredThenOptional) {
    SchemaGrammarContext build = context();
    const JSONValue schema = json(
        R"({"type":"object","additionalProperties":false,"required":["a"],
          "properties":{"b":{"type":"boolean"},"a":{"type":"integer"}}})");
    EXPECT_EQ(compileObjectSchemaRule(build, schema, "t0-args", true), R"("{" ws t0-args-first0 "}" ws)");
    // The order is part of the check: the kv rules come first, then the rest and first pairs from
    // the last position back to position 0.
    const std::vector<std::string> expected = {
        R"(t0-args-kv0 ::= "\"a\"" ws ":" ws integer)",
        R"(t0-args-kv1 ::= "\"b\"" ws ":" ws boolean)",
        R"(t0-args-rest1 ::= ("," ws t0-args-kv1)?)",
        R"(t0-args-first1 ::= (t0-args-kv1)?)",
        R"(t0-args-rest0 ::= "," ws t0-args-kv0 t0-args-rest1)",
        R"(t0-args-first0 ::= t0-args-kv0 t0-args-rest1)",
    };
    EXPECT_EQ(build.rules, expected);
}

// Here the optional property comes first, so first0 needs two branches. It writes a and goes on
// with rest1, which puts a comma before b, or it skips a and uses first1, which writes b without a
// comma. With a single branch, leaving out a would leave a stray comma at the start.
TEST(GrammarSchemaObject, ChainRulesForOptionalThenRequiredInGemma) {
    SchemaGrammarContext build = context(GrammarDialect::gemma);
    const JSONValue schema = json(
        R"({"type":"object","additionalProperties":false,"required":["b"],
          "properties":{"a":{"type":"number"},"b":{"type":"null"}}})");
    EXPECT_EQ(compileObjectSchemaRule(build, schema, "t0-args", true), R"("{" t0-args-first0 "}")");
    // Since b is required, rest1 and first1 are not optional, unlike in the test above. Keys have
    // no quotes in this dialect, so a match reads {a:1,b:null} or {b:null}.
    const std::vector<std::string> expected = {
        R"(t0-args-kv0 ::= "a:" g-number)",
        R"(t0-args-kv1 ::= "b:" g-null)",
        R"(t0-args-rest1 ::= "," t0-args-kv1)",
        R"(t0-args-first1 ::= t0-args-kv1)",
        R"(t0-args-rest0 ::= ("," t0-args-kv0)? t0-args-rest1)",
        R"(t0-args-first0 ::= t0-args-kv0 t0-args-rest1 | t0-args-first1)",
    };
    EXPECT_EQ(build.rules, expected);
}

// The JSON dialect puts required names first, in the order of the required list, and then the
// others. The Gemma dialect sorts the names without regard to case and gives required ones no
// precedence, so a comes before B there, while B comes before a in JSON.
TEST(GrammarSchemaObject, PropertyOrderByDialect) {
    struct Case {
        GrammarDialect dialect;
        std::string schema;
        std::vector<std::string> order;
    };
    // The b that is repeated in required must appear only once in the result.
    const std::string abc = R"("properties":{"c":{},"b":{},"a":{}},"required":["b","a","b"])";
    const Case cases[] = {
        {GrammarDialect::json, abc, {"b", "a", "c"}},
        {GrammarDialect::gemma, abc, {"a", "b", "c"}},
        {GrammarDialect::gemma, R"("properties":{"B":{},"a":{}})", {"a", "B"}},
        {GrammarDialect::json, R"("properties":{"B":{},"a":{}})", {"B", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        SchemaGrammarContext build = context(c.dialect);
        // The property schemas are empty, which would be refused as having no type if they were
        // compiled as values. This step settles the order without compiling them, so they pass.
        ObjectSchemaProperties object =
            compileObjectProperties(build, json(R"({"additionalProperties":false,)" + c.schema + "}"), "p");
        EXPECT_EQ(object.order, c.order);
    }
}

// Several types need a rule that holds the alternatives, so the result is the rule name p and not
// an inline expression. The helper rules of the object take the prefix p-object, which keeps their
// names apart from p.
TEST(GrammarSchemaObject, TypeListWithObjectAndNull) {
    SchemaGrammarContext build = context();
    EXPECT_EQ(compileValueRule(build, json(R"({"type":["object","null"],"additionalProperties":false,
                                      "properties":{"x":{"type":"string"}},"required":["x"]})"),
                               "p"),
              "p");
    EXPECT_EQ(build.rules.back(), R"(p ::= "{" ws p-object-first0 "}" ws | null)");
}

// Without maxLength a string refers to a shared fixed rule and adds nothing. Those rules only tell
// empty from nonempty, so minLength 3 is loosened to at least one character. With maxLength both
// bounds are written as an exact repeat count, such as {2,2}.
TEST(GrammarSchemaValue, StringReferences) {
    struct Case {
        std::string schema;
        GrammarDialect dialect;
        bool asciiOnly;
        std::string reference;
        std::string rule;  // empty when no rule is added
    };
    const auto J = GrammarDialect::json;
    const auto G = GrammarDialect::gemma;
    // The asciiOnly flag selects the ascii rules in the JSON dialect only; the Gemma rows set it
    // and still expect g- rules. The last row shows that minimum is accepted but not enforced, so
    // the grammar also admits integers below 3.
    const Case cases[] = {
        {R"({"type":"string","minLength":3})", J, false, "nonempty-string", ""},
        {R"({"type":"string","minLength":0})", J, false, "string", ""},
        {R"({"type":"string","minLength":3})", J, true, "ascii-nonempty-string", ""},
        {R"({"type":"string"})", J, true, "ascii-string", ""},
        {R"({"type":"string","minLength":3})", G, true, "g-nonempty-string", ""},
        {R"({"type":"string"})", G, true, "g-string", ""},
        {R"({"type":"string","maxLength":40})", J, false, "p-string",
         R"(p-string ::= "\"" string-char{0,40} "\"" ws)"},
        {R"({"type":"string","minLength":2,"maxLength":2})", J, true, "p-string",
         R"(p-string ::= "\"" ascii-char{2,2} "\"" ws)"},
        {R"({"type":"string","minLength":1,"maxLength":9})", G, true, "p-string",
         R"(p-string ::= "<|\"|>" g-char{1,9} "<|\"|>")"},
        {R"({"type":["string","null"]})", J, false, "p", "p ::= string | null"},
        {R"({"type":"integer","minimum":3})", G, false, "g-integer", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        SchemaGrammarContext build = context(c.dialect, c.asciiOnly);
        EXPECT_EQ(compileValueRule(build, json(c.schema), "p"), c.reference);
        if (c.rule.empty()) {
            EXPECT_TRUE(build.rules.empty());
        } else {
            // Stops the case here, because calling back() on an empty vector is undefined.
            ASSERT_FALSE(build.rules.empty());
            EXPECT_EQ(build.rules.back(), c.rule);
        }
    }
}

// The first item is written apart from the repeat group, so the counts in braces are one less than
// the bounds in the schema: minItems 2 and maxItems 5 give one item and then {1,4}. When minItems
// is 0 or absent, the list sits in an optional group. Without maxItems the upper count stays open.
TEST(GrammarSchemaValue, ArrayRules) {
    struct Case {
        std::string bounds;
        GrammarDialect dialect;
        std::string rule;
    };
    // With maxItems 0 the body is empty, which leaves two spaces in a row between the brackets.
    // With maxItems 1 the repeat group is dropped, as no second item can follow.
    const Case cases[] = {
        {"", GrammarDialect::json, R"(p-array ::= "[" ws (string ("," ws string){0,})? "]" ws)"},
        {R"(,"maxItems":0)", GrammarDialect::json, R"(p-array ::= "[" ws  "]" ws)"},
        {R"(,"maxItems":1)", GrammarDialect::json, R"(p-array ::= "[" ws (string)? "]" ws)"},
        {R"(,"minItems":1,"maxItems":1)", GrammarDialect::json, R"(p-array ::= "[" ws string "]" ws)"},
        {R"(,"minItems":2,"maxItems":5)", GrammarDialect::json,
         R"(p-array ::= "[" ws string ("," ws string){1,4} "]" ws)"},
        {R"(,"minItems":3)", GrammarDialect::gemma, R"(p-array ::= "[" g-string ("," g-string){2,} "]")"},
        {R"(,"maxItems":0)", GrammarDialect::gemma, R"(p-array ::= "["  "]")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bounds);
        SchemaGrammarContext build = context(c.dialect);
        EXPECT_EQ(compileValueRule(
                      build, json(R"({"type":"array","items":{"type":"string"})" + c.bounds + "}"), "p"),
                  "p-array");
        // Comparing the whole list also shows that the plain string item adds no rule of its own.
        EXPECT_EQ(build.rules, std::vector<std::string>{c.rule});
    }
}

// Values become literals in their listed order. JSON needs quotes inside the literal and one ws
// after the group; Gemma puts its own marker around strings and writes scalars bare. Numbers take
// their canonical form, so 3.0 becomes 3.
TEST(GrammarSchemaValue, Enumerations) {
    struct Case {
        std::string values;
        GrammarDialect dialect;
        std::string rule;
    };
    // In JSON the quotes around hi are escaped twice: JSON puts a backslash before each, then the
    // grammar literal escapes that backslash and the quote, which makes three backslashes. Gemma
    // applies only the second step, so the single backslash in the last value is doubled.
    const Case cases[] = {
        {R"(["a","b"])", GrammarDialect::json, R"(p ::= ("\"a\"" | "\"b\"") ws)"},
        {R"(["a","b"])", GrammarDialect::gemma, R"(p ::= ("<|\"|>a<|\"|>" | "<|\"|>b<|\"|>"))"},
        {R"([true,null,3])", GrammarDialect::json, R"(p ::= ("true" | "null" | "3") ws)"},
        {R"([3.0,2.5,-7,false,null])", GrammarDialect::gemma,
         R"(p ::= ("3" | "2.5" | "-7" | "false" | "null"))"},
        {R"(["say \"hi\""])", GrammarDialect::json, R"(p ::= ("\"say \\\"hi\\\"\"") ws)"},
        {R"(["a/b\\c"])", GrammarDialect::gemma, R"(p ::= ("<|\"|>a/b\\c<|\"|>"))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        // "type" is not read beside "enum", and asciiOnly does not apply to literals.
        SchemaGrammarContext build = context(c.dialect, true);
        EXPECT_EQ(compileValueRule(build, json(R"({"type":"bogus","enum":)" + c.values + "}"), "p"), "p");
        EXPECT_EQ(build.rules, std::vector<std::string>{c.rule});
    }
}

// A property discriminates when each variant requires it, its enum has exactly one value there,
// and these values differ between the variants. The rows that expect no discriminator break one of
// these conditions or have no variant or property to look at.
TEST(GrammarSchemaOneOf, DiscriminatedVariants) {
    // The first two arguments are pasted between the enum brackets as raw JSON, so one argument
    // can hold two values. The first variant leaves out type on purpose, which the compile step
    // below relies on.
    auto variants = [](std::string_view a, std::string_view b, std::string_view requiredB) {
        return json(R"([{"additionalProperties":false,"properties":{"kind":{"enum":[)" + std::string(a) +
                    R"(]},"x":{"type":"string"}},"required":["kind"]},)"
                    R"({"type":"object","additionalProperties":false,"properties":{"kind":{"enum":[)" +
                    std::string(b) + R"(]}},"required":)" + std::string(requiredB) + "}]");
    };
    struct Case {
        JSONValue oneOf;
        std::optional<std::string> discriminator;
    };
    const Case cases[] = {
        {variants(R"("a")", R"("b")", R"(["kind"])"), "kind"},
        {variants(R"("a")", R"("a")", R"(["kind"])"), std::nullopt},
        {variants(R"("a")", R"("b")", "[]"), std::nullopt},
        {variants(R"("a")", R"("b","c")", R"(["kind"])"), std::nullopt},
        {variants("1", "1.0", R"(["kind"])"), std::nullopt},  // the same number, whatever its spelling
        {json("[]"), std::nullopt},
        {json(R"([{"properties":{}}])"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oneOf.jsonText());
        EXPECT_EQ(findOneOfDiscriminator(c.oneOf), c.discriminator);
    }

    // A variant without "type" is accepted; each becomes one alternative.
    SchemaGrammarContext build = context();
    // The first row is used because it is the only one with a discriminator; the others could not
    // be compiled.
    JSONValue schema = JSONValue::object({{"type", "object"}, {"oneOf", cases[0].oneOf}});
    EXPECT_EQ(compileValueRule(build, schema, "p"), "p-object");
    // The v0 and v1 parts keep the rules of the variants apart, since both have a property at
    // index 0.
    EXPECT_EQ(build.rules.back(),
              R"(p-object ::= "{" ws p-object-v0-first0 "}" ws | "{" ws p-object-v1-first0 "}" ws)");
}

// Control characters get a short escape or four hex digits, while the slash, DEL and characters
// beyond ASCII stay as they are. This differs from jsonText, which writes a slash with a backslash
// before it.
TEST(GrammarSchemaLiterals, JsonStringLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    // The NUL is added with an explicit count, since a string built from a plain literal would end
    // before it.
    const Case cases[] = {
        {"city", R"("city")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\n\r", R"("\t\n\r")"},
        {std::string("\x1b\x01", 2) + std::string(1, '\0'), R"("\u001b\u0001\u0000")"},
        {"a/b\x7f\u00e9\U0001F600", "\"a/b\x7f\u00e9\U0001F600\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(jsonStringLiteral(c.text), c.literal);
    }
    // A grammar literal escapes the quote and the backslash, but the newline passes through
    // unchanged.
    EXPECT_EQ(grammarLiteral("a\"b\\c\nd"), "\"a\\\"b\\\\c\nd\"");
}

}  // namespace
}  // namespace moravel::assistant
