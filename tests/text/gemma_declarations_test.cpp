/*
 * Checks how a JSON parameter schema becomes Gemma's declaration text, which schemas are refused,
 * and how a oneOf is merged into one flat object schema. The helpers wrap a small schema in a tool
 * with a fixed name and description, so a case states just the part that varies. Accepted schemas
 * are compared as exact text, which pins key order and quoting as well as content; refused ones
 * are compared by their full error message. The oneOf tests look at the merged schema itself
 * before it is declared, because the conditions lost in merging reappear there as description
 * sentences.
 */
#include "text/gemma_declarations.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/assistant_error.h"
#include "text/gemma_text.h"

namespace moravel::text {
namespace {

using assistant::AssistantError;
using assistant::JSONValue;
using assistant::ToolDefinition;

const std::string Q(gemmaQuote);

// The tool is fixed as name t and description D, so the frame in declareProperty and the prefix in
// Refusals can be constants. Errors from rendering pass through to the caller, which refusal
// relies on.
std::string declare(const std::string& parameters) {
    return renderGemmaToolDeclaration({"t", "D", JSONValue::parse(parameters), {}});
}

// The declaration of a tool whose one property is `property`, without the fixed frame.
std::string declareProperty(const std::string& property) {
    // The property is spliced in as raw JSON text, so it must be a complete JSON value. For
    // example {"type":"boolean"} gives {"type":"object","properties":{"p":{"type":"boolean"}}}.
    const std::string text = declare(R"({"type":"object","properties":{"p":)" + property + "}}");
    // Head and tail meet exactly at the braces of p, so what remains between them is the inside of
    // the property, such as type: followed by the quoted STRING.
    const std::string head = "declaration:t{description:" + Q + "D" + Q + ",parameters:{properties:{p:{";
    const std::string tail = "}},type:" + Q + "OBJECT" + Q + "}}";
    // This is EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // After a mismatch the cut below still runs, so the caller's comparison may fail as well; the
    // full text printed here is the one to read.
    EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Returns the message of the expected error. If nothing is thrown, the failure is recorded with
// the schema and the empty result then fails the caller's comparison too.
std::string refusal(const std::string& parameters) {
    try {
        declare(parameters);
    } catch (const AssistantError& error) {
        EXPECT_EQ(error.code(), AssistantError::Code::unavailable);
        return error.errorDescription();
    }
    ADD_FAILURE() << parameters;
    return {};
}

TEST(GemmaDeclarations, GoldenDeclarations) {
    EXPECT_EQ(
        renderGemmaToolDeclaration(
            {"weather",
             "D",
             JSONValue::parse(R"({"type":"object","properties":{"city":{"type":"string","description":"C"}},
                                       "required":["city"]})"),
             {}}),
        "declaration:weather{description:" + Q + "D" + Q + ",parameters:{properties:{city:{description:" + Q +
            "C" + Q + ",type:" + Q + "STRING" + Q + "}},required:[" + Q + "city" + Q + "],type:" + Q +
            "OBJECT" + Q + "}}");
    // A schema without content leaves out the whole parameters part instead of writing empty
    // braces.
    EXPECT_EQ(declare("{}"), "declaration:t{description:" + Q + "D" + Q + "}");
}

TEST(GemmaDeclarations, PropertyForms) {
    struct Case {
        const char* schema;
        std::string text;
    };
    // A list with null becomes nullable plus the one remaining type. A two-type list is written as
    // one quoted string with Python-style brackets on a property, but as a real list of quoted
    // names inside items. Null values, an empty description and a false nullable are left out, and
    // a missing type gives an empty quoted one. In an object without properties, an unknown key
    // such as when is itself taken as a property.
    const Case cases[] = {
        {R"({"type":["string","null"]})", "nullable:true,type:" + Q + "STRING" + Q},
        {R"({"type":["integer","string"]})", "type:" + Q + "['INTEGER', 'STRING']" + Q},
        {R"({"type":"string","description":"d","enum":["a","b"]})", "description:" + Q + "d" + Q + ",enum:[" +
                                                                        Q + "a" + Q + "," + Q + "b" + Q +
                                                                        "],type:" + Q + "STRING" + Q},
        {R"({"type":"array","items":{"type":"string"}})",
         "items:{type:" + Q + "STRING" + Q + "},type:" + Q + "ARRAY" + Q},
        {R"({"type":"array","items":{}})", "type:" + Q + "ARRAY" + Q},
        {R"({"type":"array","items":{"type":["string","number"],"minItems":null,"required":["a"]}})",
         "items:{required:[" + Q + "a" + Q + "],type:[" + Q + "STRING" + Q + "," + Q + "NUMBER" + Q +
             "]},type:" + Q + "ARRAY" + Q},
        {R"({"type":"object","description":"o","when":{"type":"string"},"required":["when"]})",
         "description:" + Q + "o" + Q + ",properties:{when:{type:" + Q + "STRING" + Q + "}},required:[" + Q +
             "when" + Q + "],type:" + Q + "OBJECT" + Q},
        {R"({"type":"object","properties":{}})", "properties:{},type:" + Q + "OBJECT" + Q},
        {R"({"type":"boolean","description":true})",
         "description:" + Q + "True" + Q + ",type:" + Q + "BOOLEAN" + Q},
        {R"({"type":"string","description":"","nullable":false})", "type:" + Q + "STRING" + Q},
        {R"({"description":"untyped"})", "description:" + Q + "untyped" + Q + ",type:" + Q + Q},
    };
    for (const auto& c : cases) EXPECT_EQ(declareProperty(c.schema), c.text) << c.schema;

    // Entries of required that are not strings are still written as quoted text, in the Python
    // spelling: 1, True and None.
    EXPECT_EQ(declare(R"({"type":"object","required":[1,true,null]})"),
              "declaration:t{description:" + Q + "D" + Q + ",parameters:{required:[" + Q + "1" + Q + "," + Q +
                  "True" + Q + "," + Q + "None" + Q + "],type:" + Q + "OBJECT" + Q + "}}");
}

TEST(GemmaDeclarations, Refusals) {
    // Each reason below is placed between this prefix and a final full stop, so the table holds
    // just the part that differs.
    const std::string prefix = "The parameter schema of t cannot be written in Gemma's tool format: ";
    struct Case {
        const char* parameters;
        const char* reason;
    };
    // The type cases mark the limits of the list form accepted in PropertyForms: null alone, a
    // repeated type, a list with object, and a list beside enum are refused. The message prints
    // the list again with a space after each comma, whatever the input had. A oneOf needs one
    // property that has an enum and is required in each variant; in the first undiscriminated case
    // k has the enum, but the first variant requires x instead. A property shared by variants must
    // also agree on its type.
    const Case cases[] = {
        {R"({"type":"object","properties":{"p":{"type":["null"]}}})", R"(type ["null"] has no native form)"},
        {R"({"type":"object","properties":{"p":{"type":["string","string"]}}})",
         R"(type ["string", "string"] has no native form)"},
        {R"({"type":"object","properties":{"p":{"type":["string","object"]}}})",
         R"(type ["string", "object"] has no native form)"},
        {R"({"type":"object","properties":{"p":{"type":["string","number"],"enum":["a"]}}})",
         R"(type ["string", "number"] has no native form)"},
        {R"({"type":"object","properties":{"p":{"type":["string",1]}}})", "a type is not a string"},
        {R"({"type":"object","properties":{"p":{"type":7}}})", "a type has no native form"},
        {R"({"type":"object","properties":[1]})", "properties is not an object"},
        {R"({"type":"object","required":"p"})", "required is not an array"},
        {R"({"type":"object","properties":{"p":{"type":"array","items":{"type":7}}}})",
         "p has a non-string item type"},
        {R"({"oneOf":[{"properties":{"k":{"enum":["a"]}},"required":["k"]}],"properties":{}})",
         "oneOf is combined with properties"},
        {R"({"oneOf":[{"properties":{"k":{"enum":["a"]},"x":{}},"required":["x"]},
                      {"properties":{"k":{"enum":["b"]}},"required":["k"]}]})",
         "oneOf variants are not discriminated"},
        {R"({"oneOf":[]})", "oneOf variants are not discriminated"},
        {R"({"oneOf":[{"properties":{"k":{"enum":["a"]},"x":{"type":"string"}},"required":["k"]},
                      {"properties":{"k":{"enum":["b"]},"x":{"type":"integer"}},"required":["k"]}]})",
         "oneOf variants disagree on x"},
        {R"({"oneOf":[{"properties":{"k":{"enum":["a"]},"x":1},"required":["k"]},
                      {"properties":{"k":{"enum":["b"]}},"required":["k"]}]})",
         "x is not a schema object"},
        {R"({"oneOf":[{"properties":{"k":{"enum":["a"]},"x":{"description":3}},"required":["k"]},
                      {"properties":{"k":{"enum":["b"]}},"required":["k"]}]})",
         "x has a non-string description"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.parameters), prefix + c.reason + ".") << c.parameters;
}

// Builds a two-variant schema told apart by kind. Each argument is inserted inside a property
// schema after its last member, so it must be empty or begin with a comma. The pointer refers to a
// static buffer that the next call overwrites, so parse the result before calling again.
const char* variants(const char* firstKind, const char* secondKind, const char* body) {
    static std::string text;
    text =
        std::string(R"({"oneOf":[{"additionalProperties":false,"properties":{"kind":{"enum":["text"])") +
        firstKind + R"(},"body":{"type":"string")" + body +
        R"(}},"required":["kind","body"]},{"additionalProperties":false,"properties":{"kind":{"enum":["photo"])" +
        secondKind + R"(},"url":{"type":"string"}},"required":["kind","url"]}]})";
    return text.c_str();
}

TEST(GemmaDeclarations, FlattensADiscriminatedOneOf) {
    // The enums of kind are joined in variant order, and kind alone stays required. Since body and
    // url each belong to one variant, their rule can no longer be expressed by required and moves
    // into the description.
    const JSONValue flat = flattenGemmaOneOf(JSONValue::parse(variants("", "", "")), "t");
    EXPECT_EQ(flat, JSONValue::parse(R"({"type":"object","additionalProperties":false,"required":["kind"],
        "properties":{"kind":{"enum":["text","photo"]},
          "body":{"type":"string","description":"Required when kind is text; not allowed when kind is photo."},
          "url":{"type":"string","description":"Required when kind is photo; not allowed when kind is text."}}})"));

    // The property's own description comes first and the generated sentence follows. It gets no
    // "When" label here, because body occurs in a single variant.
    const JSONValue described =
        flattenGemmaOneOf(JSONValue::parse(variants("", "", R"(,"description":"B")")), "t");
    EXPECT_EQ(*described.member("properties")->member("body")->member("description"),
              JSONValue("B Required when kind is text; not allowed when kind is photo."));

    // Returns a copy of the value, since the flattened schema is a temporary that is gone once the
    // return statement ends.
    auto kindDescription = [](const char* first, const char* second) {
        return *flattenGemmaOneOf(JSONValue::parse(variants(first, second, "")), "t")
                    .member("properties")
                    ->member("kind")
                    ->member("description");
    };
    // Different descriptions of the discriminator are all kept, each labelled with the value of
    // its variant.
    EXPECT_EQ(kindDescription(R"(,"description":"A")", R"(,"description":"B")"),
              JSONValue("text: A photo: B"));
    // Equal descriptions are written once and without labels.
    EXPECT_EQ(kindDescription(R"(,"description":"K")", R"(,"description":"K")"), JSONValue("K"));

    // Optional in one variant, absent from a third.
    const JSONValue three = flattenGemmaOneOf(JSONValue::parse(R"({"description":"top","oneOf":[
        {"properties":{"k":{"enum":["a"]},"x":{"type":"string","description":"X"}},"required":["k","x"]},
        {"properties":{"k":{"enum":["b"]},"x":{"type":"string"}},"required":["k"]},
        {"properties":{"k":{"enum":[3]}},"required":["k"]}]})"),
                                              "t");
    // Here x is in variants a and b but described in a alone, so its text is labelled with the
    // condition. The sentence then covers all three variants, and the numeric enum value 3 is
    // written as plain text.
    EXPECT_EQ(
        *three.member("properties")->member("x")->member("description"),
        JSONValue("When k is a: X Required when k is a; optional when k is b; not allowed when k is 3."));
    EXPECT_EQ(*three.member("description"), JSONValue("top"));
    // The flat schema has additionalProperties false when both variants say so, as in variants();
    // none of these three sets it, so it stays absent.
    EXPECT_FALSE(three.member("additionalProperties"));

    // The flattened form is what gets declared.
    EXPECT_NO_THROW(declare(variants("", "", "")));
}

}  // namespace
}  // namespace moravel::text
