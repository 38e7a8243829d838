/*
 * Turns a tool's name, description and JSON parameter schema into the declaration text that a
 * Gemma prompt carries. renderGemmaToolDeclaration first has the schema normalized, which flattens
 * a oneOf and simplifies type lists down through properties and items, and then writes the result
 * from the outside in. The writers count on that order, since they have no form for a oneOf.
 * Nothing is shared between calls except two constant name sets. A schema that cannot be expressed
 * ends in refuse, which throws, so a caller gets a whole declaration or none.
 */
#include "text/gemma_declarations.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "assistant/assistant_error.h"
#include "assistant/schema_grammar.h"
#include "text/gemma_text.h"

namespace moravel::text {

using assistant::AssistantError;
using assistant::JSONValue;

namespace {

// Member names left out when an object schema without a "properties" object is itself read as a
// property map (skipKeywords in renderGemmaProperties). A keyword missing here would then be
// declared as if it were a parameter.
const std::set<std::string, std::less<>>& gemmaSchemaKeywords() {
    static const std::set<std::string, std::less<>> keywords{"description", "type", "properties", "required",
                                                             "nullable"};
    return keywords;
}

// Types that may stand side by side in a type list. A list with "object" or "array" is refused:
// renderGemmaProperties writes nested members only when the type name is exactly OBJECT or ARRAY,
// so they would go unwritten.
const std::set<std::string, std::less<>>& gemmaListTypes() {
    static const std::set<std::string, std::less<>> types{"string", "number", "integer", "boolean"};
    return types;
}

// Because this does not return, callers may use a pointer straight after the check that refuses
// null, and gemmaTypeName can end without a return value.
[[noreturn]] void refuse(std::string_view toolName, const std::string& reason) {
    throw AssistantError::unavailable("The parameter schema of " + std::string(toolName) +
                                      " cannot be written in Gemma's tool format: " + reason + ".");
}

// Truth as templates see it: a missing member, null, false, 0, "" and empty containers all count
// as absent, so "required": [] or "description": "" writes nothing. Null pointers are accepted,
// which lets callers pass the result of member() directly.
bool isGemmaTruthy(const JSONValue* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case JSONValue::Kind::string:
            return !value->stringValue()->empty();
        case JSONValue::Kind::number:
            return *value->numberValue() != 0;
        case JSONValue::Kind::boolean:
            return *value->boolValue();
        case JSONValue::Kind::null:
            return false;
        case JSONValue::Kind::object:
            return !value->objectValue()->empty();
        case JSONValue::Kind::array:
            return !value->arrayValue()->empty();
    }
    return false;
}

std::string upperCased(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// The separator goes between pieces only, and an empty vector gives "". Callers that need a
// trailing comma add it themselves.
std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// Gives the text that goes between the quotes of "type:". A missing type gives "", a JSON null
// gives NONE, "string" gives STRING, and ["string", "integer"] gives ['STRING', 'INTEGER'] with
// its brackets and single quotes. Anything else is refused. renderGemmaProperties also compares
// the result with STRING, ARRAY and OBJECT to choose which other members it writes, so the upper
// case matters there too.
std::string gemmaTypeName(const JSONValue* type, std::string_view toolName) {
    if (type == nullptr) return {};
    if (const std::string* name = type->stringValue()) return upperCased(*name);
    if (type->isNull()) return "NONE";
    if (const auto* list = type->arrayValue()) {
        std::vector<std::string> names;
        for (const auto& element : *list) {
            const std::string* name = element.stringValue();
            if (name == nullptr || !gemmaListTypes().contains(*name))
                refuse(toolName, "a type list has no native form");
            names.push_back("'" + upperCased(*name) + "'");
        }
        return "[" + joined(names, ", ") + "]";
    }
    refuse(toolName, "a type has no native form");
}

// A required element, a description or a value named in a generated sentence.
enum class ValueUse { required, description, alternative };

// Booleans and null have two spellings: True, False and None inside a required list or a
// description, but true, false and null in the sentences flattenGemmaOneOf generates. Objects and
// arrays fall through to renderGemmaValue.
std::string valueText(const JSONValue& value, ValueUse use) {
    switch (value.kind()) {
        case JSONValue::Kind::string:
            return *value.stringValue();
        case JSONValue::Kind::number:
            return gemmaScalarText(value);
        case JSONValue::Kind::boolean:
            if (use == ValueUse::alternative) return *value.boolValue() ? "true" : "false";
            return *value.boolValue() ? "True" : "False";
        case JSONValue::Kind::null:
            return use == ValueUse::alternative ? "null" : "None";
        default:
            return renderGemmaValue(value, true);
    }
}

// ["path", "mode"] becomes two quoted names with a comma between them; the caller adds the
// surrounding "required:[" and "]". An element that is not a string is not refused but spelled by
// valueText, so a null comes out as None.
std::string renderGemmaRequired(const JSONValue& value, std::string_view toolName) {
    const auto* elements = value.arrayValue();
    if (elements == nullptr) refuse(toolName, "required is not an array");
    std::vector<std::string> pieces;
    pieces.reserve(elements->size());
    const std::string quote(gemmaQuote);
    for (const auto& element : *elements)
        pieces.push_back(quote + valueText(element, ValueUse::required) + quote);
    return joined(pieces, ",");
}

// One value gives "a", two give "a or b", three give "a, b or c". The list must not be empty,
// because the last text is taken with back(); flattenGemmaOneOf checks this before its calls.
std::string joinGemmaAlternatives(const std::vector<const JSONValue*>& values) {
    std::vector<std::string> texts;
    for (const JSONValue* value : values) texts.push_back(valueText(*value, ValueUse::alternative));
    if (texts.size() == 1) return texts.front();
    const std::string last = texts.back();
    texts.pop_back();
    return joined(texts, ", ") + " or " + last;
}

// A value of the discriminator as a description names it.
std::string discriminatorText(const JSONValue& value) {
    return value.isString() ? *value.stringValue() : gemmaScalarText(value);
}

// Elements must all be strings, as stringValue() is dereferenced unchecked; normalizeGemmaSchema
// refuses other elements before it calls this. The text serves the refusal message, for example
// ["string", "null"].
std::string typeListText(const JSONValue::Array& list) {
    std::vector<std::string> names;
    for (const auto& element : list) names.push_back("\"" + *element.stringValue() + "\"");
    return "[" + joined(names, ", ") + "]";
}

std::string renderGemmaProperties(const JSONValue::Object& properties, std::string_view toolName,
                                  bool skipKeywords);

// Writes the element schema of an array. Unlike renderGemmaProperties it walks whatever keys the
// schema has, in the order sortedGemmaKeys gives, so the type is not held back to the end. Null
// members are dropped; properties, required and type have forms of their own, and the rest are
// written as plain values.
std::string renderItems(const JSONValue::Object& items, const std::string& property,
                        std::string_view toolName) {
    std::vector<std::string> entries;
    for (const auto& key : sortedGemmaKeys(items)) {
        const JSONValue& value = items.find(key)->second;
        if (value.isNull()) continue;
        if (key == "properties") {
            // A "properties" that is not an object gives "properties:{}" instead of a refusal.
            // Keywords are not skipped below it, since the names there are real property names and
            // a parameter may well be called "type".
            const auto* nested = value.objectValue();
            entries.push_back("properties:{" +
                              (nested ? renderGemmaProperties(*nested, toolName, false) : "") + "}");
        } else if (key == "required") {
            entries.push_back("required:[" + renderGemmaRequired(value, toolName) + "]");
        } else if (key == "type") {
            if (const std::string* name = value.stringValue()) {
                entries.push_back("type:" + renderGemmaValue(JSONValue(upperCased(*name)), true));
            } else if (const auto* list = value.arrayValue();
                       list && std::all_of(list->begin(), list->end(),
                                           [](const JSONValue& e) { return e.isString(); })) {
                // The list stays an array value here, so renderGemmaValue writes its elements.
                // gemmaTypeName instead folds a list into one piece of text that goes inside a
                // single pair of quotes.
                JSONValue::Array upper;
                for (const auto& element : *list) upper.emplace_back(upperCased(*element.stringValue()));
                entries.push_back("type:" + renderGemmaValue(JSONValue(std::move(upper)), true));
            } else {
                refuse(toolName, property + " has a non-string item type");
            }
        } else {
            entries.push_back(key + ":" + renderGemmaValue(value, true));
        }
    }
    return "items:{" + joined(entries, ",") + "}";
}

// Writes one "name:{...}" entry per property, with a fixed order inside: description, enum, items,
// nullable, properties, required and, last, type. A property path of type "string" described as
// "File" gives path:{description:File,type:STRING}, with the quote marker around File and STRING.
// Nested objects recurse. skipKeywords is true only when a schema's own members are being read as
// the property map.
std::string renderGemmaProperties(const JSONValue::Object& properties, std::string_view toolName,
                                  bool skipKeywords) {
    const std::string quote(gemmaQuote);
    std::vector<std::string> entries;
    for (const auto& name : sortedGemmaKeys(properties)) {
        if (skipKeywords && gemmaSchemaKeywords().contains(name)) continue;
        const JSONValue& schema = properties.find(name)->second;
        const bool isObject = schema.isObject();
        const std::string type = isObject ? gemmaTypeName(schema.member("type"), toolName) : std::string();
        std::vector<std::string> items;
        if (const JSONValue* description = schema.member("description"); isGemmaTruthy(description)) {
            items.push_back("description:" + quote + valueText(*description, ValueUse::description) + quote);
        }
        // The type decides, not the mere presence of a member: an enum is written for STRING and
        // items for ARRAY. Both comparisons use the upper-case name that gemmaTypeName returned.
        if (const JSONValue* enumeration = schema.member("enum");
            type == "STRING" && isGemmaTruthy(enumeration)) {
            items.push_back("enum:" + renderGemmaValue(*enumeration, true));
        }
        if (const JSONValue* itemSchema = schema.member("items");
            type == "ARRAY" && itemSchema && itemSchema->isObject() && !itemSchema->objectValue()->empty()) {
            items.push_back(renderItems(*itemSchema->objectValue(), name, toolName));
        }
        if (isGemmaTruthy(schema.member("nullable"))) items.push_back("nullable:true");
        std::string entry = name + ":{";
        // An object without a nested "properties" object has its own members read as properties.
        // {"type": "object", "size": {"type": "integer"}} thus declares size inside
        // "properties:{...}", while "type" is skipped as a keyword.
        if (type == "OBJECT" && isObject) {
            const JSONValue* nested = schema.member("properties");
            items.push_back("properties:{" +
                            (nested && nested->isObject()
                                 ? renderGemmaProperties(*nested->objectValue(), toolName, false)
                                 : renderGemmaProperties(*schema.objectValue(), toolName, true)) +
                            "}");
            // The trailing comma is right even when nothing else follows, because the type closes
            // the entry. The list cannot be empty here, as the properties piece was just added.
            entry += joined(items, ",") + ",";
            if (const JSONValue* required = schema.member("required"); isGemmaTruthy(required)) {
                entry += "required:[" + renderGemmaRequired(*required, toolName) + "],";
            }
        } else if (!items.empty()) {
            entry += joined(items, ",") + ",";
        }
        entry += "type:" + quote + type + quote + "}";
        entries.push_back(std::move(entry));
    }
    return joined(entries, ",");
}

// The schema without the named keys.
JSONValue without(const JSONValue& schema, std::initializer_list<std::string_view> keys) {
    // Works on a copy: flattenGemmaOneOf still reads the descriptions from the variants after it
    // has compared the stripped schemas. A key that is absent is passed over.
    JSONValue::Object members = *schema.objectValue();
    for (std::string_view key : keys) {
        if (auto found = members.find(key); found != members.end()) members.erase(found);
    }
    return JSONValue(std::move(members));
}

// A variant's description of a property: a non-empty string, or nothing.
std::optional<std::string> variantDescription(const JSONValue& schema, const std::string& property,
                                              std::string_view toolName) {
    const JSONValue* description = schema.member("description");
    if (description == nullptr || description->isNull()) return std::nullopt;
    const std::string* text = description->stringValue();
    if (text == nullptr) refuse(toolName, property + " has a non-string description");
    if (text->empty()) return std::nullopt;
    return *text;
}

// One oneOf branch, read once. The pointers lead into the schema given to flattenGemmaOneOf, which
// must stay alive and unchanged while variants are in use. The set answers whether a name is
// required; the vector keeps the order in which the names were listed.
struct Variant {
    const JSONValue* value;  // of the discriminator
    std::set<std::string, std::less<>> required;
    std::vector<std::string> requiredOrder;
    const JSONValue::Object* properties;
};

}  // namespace

// Works in three steps: read the variants, merge their properties name by name, then work out what
// all of them require. Say variant "a" of the discriminator mode requires x and variant "b" has no
// x. The merged x is then described with "Required when mode is a; not allowed when mode is b."
// and left out of the required list.
JSONValue flattenGemmaOneOf(const JSONValue& schema, std::string_view toolName) {
    // The result is built from the variants and the outer description, so any of these members
    // standing beside oneOf would be lost silently. Refusing makes the loss visible.
    for (std::string_view key : {"properties", "required", "additionalProperties", "enum", "items"}) {
        if (schema.member(key)) refuse(toolName, "oneOf is combined with " + std::string(key));
    }
    const JSONValue* oneOf = schema.member("oneOf");
    const auto* list = oneOf ? oneOf->arrayValue() : nullptr;
    std::optional<std::string> discriminator;
    // A missing, non-array or empty oneOf leaves the discriminator unset, so the one refusal below
    // covers these cases too. It also guarantees that variants.front() exists further down.
    if (list && !list->empty()) discriminator = assistant::findOneOfDiscriminator(*oneOf);
    if (!discriminator) refuse(toolName, "oneOf variants are not discriminated");
    const std::string& d = *discriminator;

    std::vector<Variant> variants;
    std::vector<std::string> names;  // every property name, in order of first appearance
    std::set<std::string, std::less<>> seen;
    for (const auto& variantSchema : *list) {
        const JSONValue* properties = variantSchema.member("properties");
        const JSONValue* required = variantSchema.member("required");
        const JSONValue* key = properties ? properties->member(d) : nullptr;
        const JSONValue* enumeration = key ? key->member("enum") : nullptr;
        if (!properties || !properties->isObject() || !required || !required->isArray() || !enumeration ||
            !enumeration->isArray() || enumeration->arrayValue()->empty()) {
            refuse(toolName, "a oneOf variant is not a closed object");
        }
        Variant variant{&enumeration->arrayValue()->front(), {}, {}, properties->objectValue()};
        for (const auto& element : *required->arrayValue()) {
            if (const std::string* name = element.stringValue()) {
                variant.required.insert(*name);
                variant.requiredOrder.push_back(*name);
            }
        }
        // insert reports whether the name is new, so a property shared by several variants enters
        // names once and is merged once.
        for (const auto& [name, property] : *variant.properties) {
            if (seen.insert(name).second) names.push_back(name);
        }
        variants.push_back(std::move(variant));
    }

    JSONValue::Object merged;
    for (const auto& name : names) {
        const bool isDiscriminator = name == d;
        std::vector<const Variant*> defining;
        std::optional<JSONValue> common;
        std::vector<std::optional<std::string>> descriptions;
        for (const auto& variant : variants) {
            auto found = variant.properties->find(name);
            if (found == variant.properties->end()) continue;
            if (!found->second.isObject()) refuse(toolName, name + " is not a schema object");
            defining.push_back(&variant);
            // Descriptions may differ between variants and are merged separately, and the
            // discriminator's enum is what tells the variants apart, so both are taken out before
            // comparing. Everything else must be equal, because one merged property cannot stand
            // for two different schemas.
            JSONValue copy = isDiscriminator ? without(found->second, {"description", "enum"})
                                             : without(found->second, {"description"});
            if (!common) {
                common = std::move(copy);
            } else if (!(*common == copy)) {
                refuse(toolName, "oneOf variants disagree on " + name);
            }
        }
        // Keeps descriptions index for index with defining, an absent one as nullopt; the loop
        // that pairs them below depends on it.
        for (const Variant* variant : defining) {
            descriptions.push_back(
                variantDescription(variant->properties->find(name)->second, name, toolName));
        }
        // A text shared by all defining variants is used as it stands. If one differs or is
        // missing, each text is tied to its variant: "When mode is a: File to read. When mode is
        // b: File to write." For the discriminator itself the form is shorter, "a: Reads a file."
        const bool allDescribedAlike =
            std::all_of(descriptions.begin(), descriptions.end(),
                        [&](const auto& text) { return text.has_value() && text == descriptions.front(); });

        std::string description;
        if (allDescribedAlike && !descriptions.empty()) {
            description = *descriptions.front();
        } else {
            std::vector<std::string> pieces;
            for (std::size_t i = 0; i < defining.size(); ++i) {
                if (!descriptions[i]) continue;
                const std::string value = discriminatorText(*defining[i]->value);
                pieces.push_back(isDiscriminator ? value + ": " + *descriptions[i]
                                                 : "When " + d + " is " + value + ": " + *descriptions[i]);
            }
            description = joined(pieces, " ");
        }

        // common is set here, since a name enters names only if some variant defines it.
        JSONValue schemaOfName = std::move(*common);
        if (isDiscriminator) {
            // Puts back the enum removed for the comparison, now with one value per variant in
            // variant order: ["a"] and ["b"] become ["a", "b"].
            JSONValue::Array values;
            for (const auto& variant : variants) values.push_back(*variant.value);
            (*schemaOfName.objectValue())["enum"] = JSONValue(std::move(values));
        } else {
            std::vector<const JSONValue*> requiring, optional, absent;
            for (const auto& variant : variants) {
                const bool defines = variant.properties->contains(name);
                if (variant.required.contains(name)) requiring.push_back(variant.value);
                if (defines && !variant.required.contains(name)) optional.push_back(variant.value);
                if (!defines) absent.push_back(variant.value);
            }
            // A property that all variants require needs no sentence, as the required list built
            // below already says so.
            if (requiring.size() != variants.size()) {
                std::vector<std::string> clauses;
                if (!requiring.empty())
                    clauses.push_back("required when " + d + " is " + joinGemmaAlternatives(requiring));
                if (!optional.empty())
                    clauses.push_back("optional when " + d + " is " + joinGemmaAlternatives(optional));
                if (!absent.empty())
                    clauses.push_back("not allowed when " + d + " is " + joinGemmaAlternatives(absent));
                std::string sentence = joined(clauses, "; ");
                if (!sentence.empty()) {
                    // Only the first clause gets a capital. The cast is needed because toupper is
                    // undefined for negative char values.
                    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
                    sentence += ".";
                }
                description = description.empty() ? sentence : description + " " + sentence;
            }
        }
        if (!description.empty()) (*schemaOfName.objectValue())["description"] = JSONValue(description);
        merged.emplace(name, std::move(schemaOfName));
    }

    JSONValue::Array required;
    // Looking through the first variant's list is enough: a name required by all variants must be
    // in it. Its order becomes the order of the merged list.
    for (const auto& name : variants.front().requiredOrder) {
        const bool everywhere = std::all_of(variants.begin(), variants.end(),
                                            [&](const Variant& v) { return v.required.contains(name); });
        if (everywhere) required.emplace_back(name);
    }
    JSONValue::Object result{{"type", JSONValue("object")},
                             {"properties", JSONValue(std::move(merged))},
                             {"required", JSONValue(std::move(required))}};
    // The merged object is declared closed only if all variants say so themselves; a single one
    // without "additionalProperties": false leaves the member out.
    const bool allClosed = std::all_of(list->begin(), list->end(), [](const JSONValue& variant) {
        const JSONValue* additional = variant.member("additionalProperties");
        return variant.isObject() && !variant.objectValue()->empty() && additional && additional->isBool() &&
               !*additional->boolValue();
    });
    if (allClosed) result.emplace("additionalProperties", JSONValue(false));
    if (const JSONValue* description = schema.member("description"))
        result.emplace("description", *description);
    return JSONValue(std::move(result));
}

// Returns a changed copy and leaves the argument alone; a schema that is not an object comes back
// as it is. oneOf is flattened first, so that the recursion at the end also reaches type lists and
// further oneOfs inside the merged properties.
JSONValue normalizeGemmaSchema(const JSONValue& schema, std::string_view toolName) {
    if (!schema.isObject()) return schema;
    JSONValue result = schema.member("oneOf") ? flattenGemmaOneOf(schema, toolName) : schema;
    JSONValue::Object& members = *result.objectValue();
    if (auto type = members.find("type"); type != members.end() && type->second.isArray()) {
        const JSONValue::Array list = *type->second.arrayValue();
        for (const auto& element : list) {
            if (!element.isString()) refuse(toolName, "a type is not a string");
        }
        const std::string noNativeForm = "type " + typeListText(list) + " has no native form";
        std::vector<std::string> nonNull;
        std::set<std::string, std::less<>> distinct;
        bool nullable = false;
        // Splits null from the real types: ["string", "null"] becomes the type "string" with
        // nullable set to true. A repeated name such as ["string", "string"] is refused, and so is
        // ["null"], which leaves no type to declare.
        for (const auto& element : list) {
            const std::string& name = *element.stringValue();
            if (!distinct.insert(name).second) refuse(toolName, noNativeForm);
            if (name == "null") {
                nullable = true;
            } else {
                nonNull.push_back(name);
            }
        }
        if (nonNull.empty()) refuse(toolName, noNativeForm);
        if (nonNull.size() == 1) {
            type->second = JSONValue(nonNull.front());
        } else {
            // Several types stay a list only if all are simple ones. An enum beside them is
            // refused because renderGemmaProperties writes an enum for the exact type STRING, so
            // with a list it would vanish.
            const bool listable = std::all_of(nonNull.begin(), nonNull.end(), [](const std::string& name) {
                return gemmaListTypes().contains(name);
            });
            if (!listable || members.contains("enum")) refuse(toolName, noNativeForm);
            JSONValue::Array types;
            for (const auto& name : nonNull) types.emplace_back(name);
            type->second = JSONValue(std::move(types));
        }
        if (nullable) members["nullable"] = JSONValue(true);
    }
    if (auto properties = members.find("properties");
        properties != members.end() && properties->second.isObject()) {
        for (auto& [name, property] : *properties->second.objectValue())
            property = normalizeGemmaSchema(property, toolName);
    }
    if (auto items = members.find("items"); items != members.end()) {
        items->second = normalizeGemmaSchema(items->second, toolName);
    }
    return result;
}

// An empty schema leaves out the parameters part altogether. Otherwise the brace opened by
// ",parameters:{" is closed in one of the two type branches, and the final "}" closes the
// declaration itself.
std::string renderGemmaToolDeclaration(const assistant::ToolDefinition& tool) {
    const std::string quote(gemmaQuote);
    const JSONValue schema = normalizeGemmaSchema(tool.parameters, tool.name);
    std::string out = "declaration:" + tool.name + "{description:" + quote + tool.description + quote;
    if (isGemmaTruthy(&schema)) {
        out += ",parameters:{";
        if (const JSONValue* properties = schema.member("properties"); isGemmaTruthy(properties)) {
            if (!properties->isObject()) refuse(tool.name, "properties is not an object");
            out +=
                "properties:{" + renderGemmaProperties(*properties->objectValue(), tool.name, false) + "},";
        }
        if (const JSONValue* required = schema.member("required"); isGemmaTruthy(required)) {
            out += "required:[" + renderGemmaRequired(*required, tool.name) + "],";
        }
        if (const JSONValue* type = schema.member("type"); isGemmaTruthy(type)) {
            out += "type:" + quote + gemmaTypeName(type, tool.name) + quote + "}";
        } else {
            // Without a type the parameters brace would stay open: close it after the last item.
            if (out.back() == ',') out.pop_back();
            out += "}";
        }
    }
    out += "}";
    return out;
}

}  // namespace moravel::text
