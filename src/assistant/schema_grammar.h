#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/json_value.h"

namespace moravel::assistant {

// The call syntax that compiled rules describe: JSON arguments (qwen) or the Gemma
// tool-call notation (bare keys, strings between <|"|> markers, no whitespace).
enum class GrammarDialect { json, gemma };

// One grammar being built. The rule lines accumulate in order; the sampler reads them
// unchanged, so every line is fixed character for character.
struct SchemaGrammarContext {
    std::vector<std::string> rules;
    std::string toolName;  // quoted in refusal messages
    GrammarDialect dialect = GrammarDialect::json;
    bool asciiOnly = false;  // free strings restricted to printable ASCII (JSON dialect only)
    // Bytes of the rule lines so far. A type list may name one type many times, and each
    // repeat compiles its nested schemas again, so the text can grow exponentially with depth.
    std::size_t ruleBytes = 0;

    void addRule(const std::string& name, const std::string& body);
};

// What compileObjectProperties reads from a closed object schema.
struct ObjectSchemaProperties {
    std::map<std::string, JSONValue, std::less<>> properties;
    std::set<std::string, std::less<>> required;
    std::vector<std::string> order;  // property order of the context's dialect
};

// A grammar whose rule lines grow beyond this is refused: no tool schema comes near it, and
// the sampler could not load it in reasonable time anyway.
inline constexpr std::size_t maximumGrammarRuleBytes = std::size_t{8} << 20;

// The schema keywords that cannot be enforced while sampling; built once, never changed.
const std::set<std::string, std::less<>>& unsupportedSchemaKeywords();

// Every operation taking a context fails only with AssistantError::unavailable, the
// refusal that names the tool, the rule path and the reason; the caller then discards
// the context.

// A closed object schema or a oneOf of closed objects; returns the inline object
// expression (for a oneOf, the name of the alternatives rule).
std::string compileObjectSchemaRule(SchemaGrammarContext& context, const JSONValue& schema,
                                    const std::string& path, bool requireObjectType);

// Any property or item schema; returns its reference (rule name or inline expression).
std::string compileValueRule(SchemaGrammarContext& context, const JSONValue& schema, const std::string& path);

std::vector<std::string> compileTypeListRule(SchemaGrammarContext& context, const JSONValue& schema,
                                             const std::string& path);

std::string compileTypedRule(SchemaGrammarContext& context, std::string_view typeName,
                             const JSONValue& schema, const std::string& path);

// Returns the name of the alternatives rule.
std::string compileOneOfRule(SchemaGrammarContext& context, const JSONValue& oneOf, const JSONValue& schema,
                             const std::string& path);

ObjectSchemaProperties compileObjectProperties(SchemaGrammarContext& context, const JSONValue& schema,
                                               const std::string& path);

// key is "minLength", "maxLength", "minItems" or "maxItems".
std::optional<std::int64_t> readSchemaBound(SchemaGrammarContext& context, std::string_view key,
                                            const JSONValue& schema, const std::string& path);

void rejectUnsupportedKeywords(SchemaGrammarContext& context, const JSONValue& schema,
                               const std::string& path);

// The property that every variant requires and restricts to one distinct enumerated value;
// nothing when there is none. Never fails.
std::optional<std::string> findOneOfDiscriminator(const JSONValue& oneOf);

// The JSON string literal of text, quotes included; "/" is not escaped.
std::string jsonStringLiteral(std::string_view text);

// The GBNF literal of text: backslashes doubled, double quotes escaped, enclosed in quotes.
std::string grammarLiteral(std::string_view text);

// The fixed primitive rules appended after the compiled rules (eleven JSON lines, seven
// Gemma lines).
const std::vector<std::string>& fixedGrammarRules(GrammarDialect dialect);

}  // namespace moravel::assistant
