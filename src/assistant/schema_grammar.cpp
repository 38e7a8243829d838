/*
 * Translates a JSON parameter schema into grammar rules that limit what can be sampled, in a JSON
 * or a Gemma dialect. compileValueRule and compileObjectSchemaRule recurse through the schema; the
 * steps add rules to the shared context and return a rule name or short expression, which the
 * caller puts into its own rule. Rule names grow from the path passed down, which keeps the parts
 * of a schema apart. A schema that cannot be expressed ends the build with an exception, and the
 * rules added so far stay in the context. The returned texts also rely on the rules in
 * fixedGrammarRules.
 */
#include "assistant/schema_grammar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "assistant/assistant_error.h"
#include "assistant/gemma_property_order.h"

namespace moravel::assistant {
namespace {

bool isJSON(const SchemaGrammarContext& context) {
    return context.dialect == GrammarDialect::json;
}

// Every refusal aborts the whole grammar build; the reason starts with the rule path.
[[noreturn]] void refuse(const SchemaGrammarContext& context, const std::string& reason) {
    throw AssistantError::unavailable("The parameter schema of " + context.toolName +
                                      " cannot be enforced while sampling: " + reason + ".");
}

// Every compile step that may add rules passes here first, so a schema whose rules would
// grow without bound is refused soon after the limit is crossed.
void checkGrammarSize(const SchemaGrammarContext& context, const std::string& path) {
    if (context.ruleBytes > maximumGrammarRuleBytes) refuse(context, path + " makes the grammar too large");
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

// Rule names are built from positions, so the characters of a property name never reach them:
// indexed("p", "-kv", 2) gives "p-kv2".
std::string indexed(const std::string& path, std::string_view infix, std::size_t index) {
    return path + std::string(infix) + std::to_string(index);
}

// A Gemma enumeration number: integral values below 1e16 in magnitude as decimal integers
// (3.0 gives 3), everything else as the shortest text that reads back as the same double.
std::string gemmaNumberText(double value) {
    // The finiteness test and the 1e16 bound keep the cast to long long in range. Negative zero
    // also passes and gives 0.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
        return std::to_string(static_cast<long long>(value));
    }
    char buffer[64];
    // Handles fractions such as 0.5 and magnitudes from 1e16 up. to_chars writes no terminator, so
    // the text must be cut at result.ptr.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Adds one rule that matches exactly the listed scalars and returns its name. For ["a", null] at
// path p the JSON dialect adds p ::= ("\"a\"" | "null") ws; Gemma writes the string as <|"|>a<|"|>
// and adds no ws.
std::string compileEnumeration(SchemaGrammarContext& context, const JSONValue& enumeration,
                               const std::string& path) {
    const JSONValue::Array* values = enumeration.arrayValue();
    if (values == nullptr || values->empty()) refuse(context, path + " has an empty or non-array enum");
    std::vector<std::string> alternatives;
    alternatives.reserve(values->size());
    for (const JSONValue& value : *values) {
        if (value.isObject() || value.isArray()) refuse(context, path + " has a non-scalar enum value");
        std::string text;
        if (isJSON(context)) {
            text = value.isString() ? jsonStringLiteral(*value.stringValue()) : value.jsonText(false);
        } else if (const std::string* string = value.stringValue()) {
            text = "<|\"|>" + *string + "<|\"|>";
        } else if (const double* number = value.numberValue()) {
            text = gemmaNumberText(*number);
        } else if (const bool* flag = value.boolValue()) {
            text = *flag ? "true" : "false";
        } else {
            text = "null";
        }
        // Up to here text is what the model has to write; grammarLiteral adds the grammar's own
        // quoting around it.
        alternatives.push_back(grammarLiteral(text));
    }
    // The parentheses make the trailing ws apply to all alternatives and not just to the last.
    context.addRule(path, "(" + joined(alternatives, " | ") + (isJSON(context) ? ") ws" : ")"));
    return path;
}

// Without maxLength a fixed rule is returned and nothing is added; otherwise a bounded rule is
// built. Bounds 1 and 10 at path p give, in the unrestricted JSON dialect, p-string ::= "\""
// string-char{1,10} "\"" ws.
std::string compileString(SchemaGrammarContext& context, const JSONValue& schema, const std::string& path) {
    std::int64_t minimum = readSchemaBound(context, "minLength", schema, path).value_or(0);
    std::optional<std::int64_t> maximum = readSchemaBound(context, "maxLength", schema, path);
    // The prefix and the names appended below must spell rules that fixedGrammarRules defines,
    // such as ascii-string or g-nonempty-string.
    std::string prefix = isJSON(context) ? (context.asciiOnly ? "ascii-" : "") : "g-";
    if (!maximum) return prefix + (minimum >= 1 ? "nonempty-string" : "string");
    // Equal bounds pass. A missing minLength counts as 0, so maxLength 0 is valid and matches just
    // the two quotes.
    if (*maximum < minimum) refuse(context, path + " has contradictory string bounds");
    std::string quote = isJSON(context) ? "\"\\\"\"" : "\"<|\\\"|>\"";
    // The unrestricted JSON rule is string-char, while the other two are ascii-char and g-char, so
    // the ending changes along with the prefix.
    std::string character = prefix + (isJSON(context) && !context.asciiOnly ? "string-char" : "char");
    std::string name = path + "-string";
    context.addRule(name, quote + " " + character + "{" + std::to_string(minimum) + "," +
                              std::to_string(*maximum) + "} " + quote + (isJSON(context) ? " ws" : ""));
    return name;
}

// Builds the content as one item followed by a counted group of comma and item, so no comma can
// lead or trail. The counts of the group are therefore one less than those of the schema: minItems
// 2 and maxItems 5 give item ("," ws item){1,4} in JSON.
std::string compileArray(SchemaGrammarContext& context, const JSONValue& schema, const std::string& path) {
    const JSONValue* items = schema.member("items");
    if (items == nullptr) refuse(context, path + " has no items schema");
    // Compiled even when maxItems is 0, so an items schema that cannot be expressed is still
    // refused.
    std::string item = compileValueRule(context, *items, path + "-array-item");
    std::int64_t minimum = readSchemaBound(context, "minItems", schema, path).value_or(0);
    std::optional<std::int64_t> maximum = readSchemaBound(context, "maxItems", schema, path);
    if (maximum && *maximum < minimum) refuse(context, path + " has contradictory array bounds");

    std::string sequence;
    // maxItems 0 leaves the sequence empty, and only the brackets match.
    if (!maximum || *maximum != 0) {
        sequence = item;
        if (!maximum || *maximum != 1) {
            // Clamped because minItems 0 would give -1; the optional group below covers the empty
            // array.
            std::string low = std::to_string(std::max<std::int64_t>(minimum - 1, 0));
            // Without maxItems the upper count stays blank, as in {1,}, which leaves the
            // repetition open.
            std::string high = maximum ? std::to_string(*maximum - 1) : "";
            sequence += std::string(isJSON(context) ? " (\",\" ws " : " (\",\" ") + item + "){" + low + "," +
                        high + "}";
        }
        // With minItems 0 the whole sequence becomes optional: maxItems 1 gives (item)?.
        if (minimum == 0) sequence = "(" + sequence + ")?";
    }
    std::string name = path + "-array";
    context.addRule(name,
                    isJSON(context) ? "\"[\" ws " + sequence + " \"]\" ws" : "\"[\" " + sequence + " \"]\"");
    return name;
}

// The chain rules of an object: firstK matches the members from K on when none has been
// written yet, restK the same after at least one member (each preceded by a separator).
void addChainRules(SchemaGrammarContext& context, const std::string& path,
                   const ObjectSchemaProperties& object) {
    std::string separator = isJSON(context) ? "\",\" ws" : "\",\"";
    std::size_t count = object.order.size();
    // Two rules per property cover the allowed subsets of members in one fixed order, so the rule
    // count grows linearly and not with the number of subsets. Testing k-- > 0 lets the unsigned
    // index stop after 0.
    for (std::size_t k = count; k-- > 0;) {
        bool last = k + 1 == count;
        bool required = object.required.contains(object.order[k]);
        std::string member = indexed(path, "-kv", k);
        std::string next = last ? "" : " " + indexed(path, "-rest", k + 1);
        std::string rest;
        std::string first;
        // A required member cannot be skipped: both of its rules go through its -kv rule.
        if (required) {
            rest = separator + " " + member + next;
            first = member + next;
        } else if (!last) {
            // An optional member can be passed over. With optional a before required b, first0 is
            // kv0 rest1 | first1, where rest1 is "," kv1 and first1 is kv1. So b alone and a with
            // b match, but a alone does not.
            rest = "(" + separator + " " + member + ")?" + next;
            first = member + next + " | " + indexed(path, "-first", k + 1);
        } else {
            // Nothing follows the last member, so both rules may match nothing. Through -first an
            // object whose members are all optional can thus be written empty.
            rest = "(" + separator + " " + member + ")?";
            first = "(" + member + ")?";
        }
        context.addRule(indexed(path, "-rest", k), rest);
        context.addRule(indexed(path, "-first", k), first);
    }
}

}  // namespace

// Counts the bytes of the stored rule text. Rules have to be added through here, or
// checkGrammarSize would not see them.
void SchemaGrammarContext::addRule(const std::string& name, const std::string& body) {
    rules.push_back(name + " ::= " + body);
    ruleBytes += rules.back().size();
}

// Keywords that bear on what a schema accepts but have no translation here. A keyword that is
// neither in this set nor read by a compile step, such as "format", has no effect on the grammar.
const std::set<std::string, std::less<>>& unsupportedSchemaKeywords() {
    // A function-local static is initialised once, safely under concurrent first use.
    static const std::set<std::string, std::less<>> keywords = {
        "anyOf",           "allOf",           "not", "$ref", "const", "patternProperties",
        "prefixItems",     "additionalItems", "if",  "then", "else",  "dependentRequired",
        "dependentSchemas"};
    return keywords;
}

// Looks only at the keywords of this one schema; nested schemas are checked when the recursion
// reaches them. A property that happens to be named "not" is therefore allowed. A non-object
// passes, so the callers test isObject themselves.
void rejectUnsupportedKeywords(SchemaGrammarContext& context, const JSONValue& schema,
                               const std::string& path) {
    const JSONValue::Object* members = schema.objectValue();
    if (members == nullptr) return;
    // The members are held in ascending code point order, so the first hit is the one named.
    const auto& keywords = unsupportedSchemaKeywords();
    for (const auto& [name, value] : *members) {
        if (keywords.contains(name)) refuse(context, path + " uses " + name);
    }
}

namespace {

// An object schema whose type is settled: a oneOf, or a closed object's member rules.
std::string compileCheckedObject(SchemaGrammarContext& context, const JSONValue& schema,
                                 const std::string& path) {
    // Both callers have already checked that the schema is an object, has no refused keyword and
    // starts within the size limit.
    if (const JSONValue* oneOf = schema.member("oneOf")) {
        return compileOneOfRule(context, *oneOf, schema, path);
    }
    ObjectSchemaProperties object = compileObjectProperties(context, schema, path);
    // Must return early: addChainRules adds nothing for an empty order, so there would be no
    // -first0 to refer to.
    if (object.order.empty()) return isJSON(context) ? "\"{\" ws \"}\" ws" : "\"{\" \"}\"";
    for (std::size_t k = 0; k < object.order.size(); ++k) {
        const std::string& name = object.order[k];
        std::string value = compileValueRule(context, object.properties.at(name), indexed(path, "-", k));
        // A JSON key is quoted twice, first as JSON and then for the grammar: city becomes
        // "\"city\"". Gemma writes the bare name and its colon as one literal, "city:".
        std::string key = isJSON(context) ? grammarLiteral(jsonStringLiteral(name)) + " ws \":\" ws"
                                          : grammarLiteral(name + ":");
        context.addRule(indexed(path, "-kv", k), key + " " + value);
    }
    addChainRules(context, path, object);
    // The chain is entered at -first0, from which the other members are reached.
    std::string first = path + "-first0";
    return isJSON(context) ? "\"{\" ws " + first + " \"}\" ws" : "\"{\" " + first + " \"}\"";
}

}  // namespace

// Checks a schema that must describe an object and passes it to compileCheckedObject. With
// requireObjectType false the type may be missing, so a oneOf and its variants can omit it, but a
// type that is present must still be the single text "object". A list such as ["object", "null"]
// is refused here; compileTypedRule handles it.
std::string compileObjectSchemaRule(SchemaGrammarContext& context, const JSONValue& schema,
                                    const std::string& path, bool requireObjectType) {
    if (!schema.isObject()) refuse(context, path + " is not a schema object");
    rejectUnsupportedKeywords(context, schema, path);
    const JSONValue* type = schema.member("type");
    if (requireObjectType || type != nullptr) {
        if (type == nullptr || !type->isString() || *type->stringValue() != "object") {
            refuse(context, path + " is not of type object");
        }
    }
    checkGrammarSize(context, path);
    return compileCheckedObject(context, schema, path);
}

// Collects the property map, the required names and the one order in which members can be written.
// The order matters because the chain rules can leave members out but cannot rearrange them.
ObjectSchemaProperties compileObjectProperties(SchemaGrammarContext& context, const JSONValue& schema,
                                               const std::string& path) {
    const JSONValue* additional = schema.member("additionalProperties");
    // A missing additionalProperties is refused just like true or a schema, because the rules can
    // only write declared names.
    if (additional == nullptr || !additional->isBool() || *additional->boolValue()) {
        refuse(context, path + " does not set additionalProperties to false");
    }
    ObjectSchemaProperties object;
    if (const JSONValue* properties = schema.member("properties")) {
        if (!properties->isObject()) refuse(context, path + " has non-object properties");
        object.properties = *properties->objectValue();
    }
    std::vector<std::string> requiredOrder;
    if (const JSONValue* required = schema.member("required")) {
        if (!required->isArray()) refuse(context, path + " has non-array required");
        for (const JSONValue& element : *required->arrayValue()) {
            const std::string* name = element.stringValue();
            // compileCheckedObject relies on this: in the JSON dialect each required name enters
            // the order and is then looked up with at().
            if (name == nullptr || !object.properties.contains(*name)) {
                refuse(context, path + " requires an undeclared property");
            }
            // A repeated name counts once, at its first position; a second entry in the order
            // would write the member twice.
            if (object.required.insert(*name).second) requiredOrder.push_back(*name);
        }
    }
    if (isJSON(context)) {
        object.order = std::move(requiredOrder);
        // Optional names follow the required ones in the order of the map. Properties a, b and c
        // with b required give b, a, c.
        for (const auto& [name, property] : object.properties) {
            if (!object.required.contains(name)) object.order.push_back(name);
        }
    } else {
        object.order = gemmaPropertyOrder(object.properties);
    }
    return object;
}

// Chooses the form of one value: oneOf first, then enum, then type. Alternatives are placed in a
// named rule, so the result never has a bare | at its top level and callers can put it straight
// into a sequence.
std::string compileValueRule(SchemaGrammarContext& context, const JSONValue& schema,
                             const std::string& path) {
    if (!schema.isObject()) refuse(context, path + " is not a schema object");
    rejectUnsupportedKeywords(context, schema, path);
    checkGrammarSize(context, path);
    // Tested before enum, so that a schema with both reaches compileOneOfRule and is refused
    // there.
    if (schema.member("oneOf") != nullptr) {
        return compileObjectSchemaRule(context, schema, path + "-object", false);
    }
    // An enum decides alone: the type is not read, so null matches only when it is among the
    // values.
    if (const JSONValue* enumeration = schema.member("enum")) {
        return compileEnumeration(context, *enumeration, path);
    }
    std::vector<std::string> types = compileTypeListRule(context, schema, path);
    std::vector<std::string> references;
    references.reserve(types.size());
    for (const std::string& type : types) {
        references.push_back(compileTypedRule(context, type, schema, path));
    }
    // One type needs no rule of its own. For ["string", "null"] with a maxLength, p ::= p-string |
    // null is added below in the JSON dialect without the ASCII limit.
    if (references.size() == 1) return references.front();
    context.addRule(path, joined(references, " | "));
    return path;
}

// Returns a single type as a list of one, so that compileValueRule treats both forms alike. A type
// that is missing, or is neither text nor array, falls through to the last refusal.
std::vector<std::string> compileTypeListRule(SchemaGrammarContext& context, const JSONValue& schema,
                                             const std::string& path) {
    const JSONValue* type = schema.member("type");
    if (type != nullptr) {
        if (const std::string* name = type->stringValue()) return {*name};
        if (const JSONValue::Array* list = type->arrayValue()) {
            if (list->empty()) refuse(context, path + " has an empty type list");
            std::vector<std::string> names;
            names.reserve(list->size());
            for (const JSONValue& element : *list) {
                const std::string* name = element.stringValue();
                if (name == nullptr) refuse(context, path + " has a non-string type");
                names.push_back(*name);
            }
            return names;
        }
    }
    refuse(context, path + " has no type");
}

std::string compileTypedRule(SchemaGrammarContext& context, std::string_view typeName,
                             const JSONValue& schema, const std::string& path) {
    if (typeName == "string") return compileString(context, schema, path);
    // These type names are also the names of fixed rules, with g- in front for Gemma, so nothing
    // is added to the context.
    if (typeName == "integer" || typeName == "number" || typeName == "boolean" || typeName == "null") {
        return (isJSON(context) ? "" : "g-") + std::string(typeName);
    }
    if (typeName == "array") return compileArray(context, schema, path);
    if (typeName == "object") {
        // A type list such as ["object", "null"] compiles its object part as a plain object:
        // the schema as if its type were "object", without copying it.
        const std::string objectPath = path + "-object";
        // compileObjectSchemaRule would refuse the type list, so its other checks are repeated
        // here before the shared part runs.
        if (!schema.isObject()) refuse(context, objectPath + " is not a schema object");
        rejectUnsupportedKeywords(context, schema, objectPath);
        checkGrammarSize(context, objectPath);
        return compileCheckedObject(context, schema, objectPath);
    }
    refuse(context, path + " has unsupported type " + std::string(typeName));
}

// Adds one rule that chooses between the variant objects, which are compiled under p-v0, p-v1 and
// so on for path p. Only the existence of a discriminator matters here; its name is not used.
std::string compileOneOfRule(SchemaGrammarContext& context, const JSONValue& oneOf, const JSONValue& schema,
                             const std::string& path) {
    // Only the variants are compiled, so these keywords would be lost without notice if they were
    // accepted beside oneOf.
    for (const char* key : {"properties", "required", "additionalProperties", "enum", "items"}) {
        if (schema.member(key) != nullptr) refuse(context, path + " combines oneOf with " + key);
    }
    const JSONValue::Array* variants = oneOf.arrayValue();
    if (variants == nullptr || variants->empty()) {
        refuse(context, path + " has an empty or non-array oneOf");
    }
    if (!findOneOfDiscriminator(oneOf)) {
        refuse(context,
               path + " oneOf variants are not discriminated by a required single-value enum property");
    }
    std::vector<std::string> alternatives;
    alternatives.reserve(variants->size());
    // A variant cannot hold a oneOf itself: the discriminator needs the variant to have
    // properties, and the check above forbids those beside oneOf.
    for (std::size_t i = 0; i < variants->size(); ++i) {
        alternatives.push_back(
            compileObjectSchemaRule(context, (*variants)[i], indexed(path, "-v", i), false));
    }
    context.addRule(path, joined(alternatives, " | "));
    return path;
}

// Returns nothing for an absent key but refuses a malformed value, so a bad bound is never taken
// for no bound. Numbers are held as doubles: 5.0 is read as 5, while 2.5, -1 and the text "5" are
// refused.
std::optional<std::int64_t> readSchemaBound(SchemaGrammarContext& context, std::string_view key,
                                            const JSONValue& schema, const std::string& path) {
    const JSONValue* member = schema.member(key);
    if (member == nullptr) return std::nullopt;
    const double* value = member->numberValue();
    // The range must be checked before the cast below, which is undefined for a double that does
    // not fit the integer type.
    if (value == nullptr || !std::isfinite(*value) || *value != std::trunc(*value) || *value < 0 ||
        *value > 2147483647.0) {
        refuse(context, path + " has invalid " + std::string(key));
    }
    return static_cast<std::int64_t>(*value);
}

// Looks for a required property whose one-value enum differs in every variant. If two variants fix
// kind to "a" and "b", the result is kind; if both fix it to "a", kind does not qualify. Among
// several that qualify, the first in ascending order is returned.
std::optional<std::string> findOneOfDiscriminator(const JSONValue& oneOf) {
    const JSONValue::Array* variants = oneOf.arrayValue();
    if (variants == nullptr || variants->empty()) return std::nullopt;
    // Per variant: required name -> JSON text of its single enumerated value.
    std::vector<std::map<std::string, std::string, std::less<>>> candidates;
    candidates.reserve(variants->size());
    for (const JSONValue& variant : *variants) {
        const JSONValue* properties = variant.member("properties");
        const JSONValue* required = variant.member("required");
        // One variant without usable properties and required settles the matter, since a
        // discriminator has to occur in all of them.
        if (!variant.isObject() || properties == nullptr || !properties->isObject() || required == nullptr ||
            !required->isArray()) {
            return std::nullopt;
        }
        auto& found = candidates.emplace_back();
        for (const JSONValue& element : *required->arrayValue()) {
            const std::string* name = element.stringValue();
            if (name == nullptr) continue;
            const JSONValue* property = properties->member(*name);
            const JSONValue* enumeration = property ? property->member("enum") : nullptr;
            // Drops only this name; another required property of the variant may still qualify.
            if (enumeration == nullptr || !enumeration->isArray() || enumeration->arrayValue()->size() != 1) {
                continue;
            }
            try {
                // Comparing JSON text keeps types apart: the number 1 gives 1, while the string
                // "1" keeps its quotes. A name repeated in required changes nothing.
                found.emplace(*name, enumeration->arrayValue()->front().jsonText(false));
            } catch (const JSONValueError&) {
                // A value that cannot be written cannot tell variants apart.
            }
        }
    }
    // Trying the names of the first variant is enough, because a name missing there cannot
    // qualify.
    for (const auto& [name, text] : candidates.front()) {
        // The views point into candidates, which is not changed any more.
        std::set<std::string_view> texts;
        bool qualifies = true;
        for (const auto& found : candidates) {
            auto entry = found.find(name);
            // insert reports false for a text already present, which means that two variants share
            // the value.
            if (entry == found.end() || !texts.insert(entry->second).second) {
                qualifies = false;
                break;
            }
        }
        if (qualifies) return name;
    }
    return std::nullopt;
}

std::string jsonStringLiteral(std::string_view text) {
    // Only ASCII characters are escaped, so working on UTF-8 bytes equals working on scalars.
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                result += "\\\"";
                break;
            case '\\':
                result += "\\\\";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) <= 0x1f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    result += escape;
                } else {
                    result += c;
                }
        }
    }
    result += '"';
    return result;
}

// Escapes the backslash and the quote, which have a meaning inside a grammar literal. A tab that
// went through jsonStringLiteral arrives as a backslash and a t; doubling the backslash makes the
// grammar match those two characters and not a tab.
std::string grammarLiteral(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') result += '\\';
        result += c;
    }
    result += '"';
    return result;
}

// Defines the rules that compile steps refer to by name, so renaming one also means changing
// compileString or compileTypedRule. The JSON value rules end in ws and take the whitespace after
// a value, which is why separators and closing brackets need no ws before them.
const std::vector<std::string>& fixedGrammarRules(GrammarDialect dialect) {
    // Raw strings pass the backslashes on unchanged, for the grammar to interpret.
    static const std::vector<std::string> json = {
        R"(string ::= "\"" string-char* "\"" ws)",
        R"(nonempty-string ::= "\"" string-char+ "\"" ws)",
        R"(string-char ::= [^"\\\x00-\x1f] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]))",
        R"(ascii-string ::= "\"" ascii-char* "\"" ws)",
        R"(ascii-nonempty-string ::= "\"" ascii-char+ "\"" ws)",
        R"(ascii-char ::= [\x20-\x21\x23-\x5b\x5d-\x7e] | "\\" ["\\/])",
        R"(integer ::= "-"? ("0" | [1-9] [0-9]*) ws)",
        R"(number ::= "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)? ws)",
        R"(boolean ::= ("true" | "false") ws)",
        R"(null ::= "null" ws)",
        R"(ws ::= [ \t\n\r]*)",
    };
    // g-char keeps the string marker out of the text: a run of < must be followed by something
    // other than < or |, and a run of | by something other than <, | or >. So a<b matches, but
    // neither <| nor |> can occur inside a string.
    static const std::vector<std::string> gemma = {
        R"(g-string ::= "<|\"|>" g-char* "<|\"|>")",
        R"(g-nonempty-string ::= "<|\"|>" g-char+ "<|\"|>")",
        R"(g-char ::= [^<|] | "<"+ [^<|] | "|"+ [^<|>])",
        R"(g-integer ::= "-"? ("0" | [1-9] [0-9]*))",
        R"(g-number ::= "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?)",
        R"(g-boolean ::= "true" | "false")",
        R"(g-null ::= "null")",
    };
    return dialect == GrammarDialect::json ? json : gemma;
}

}  // namespace moravel::assistant
