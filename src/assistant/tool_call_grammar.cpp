/*
 * Builds the grammar text that limits what the model can write: tool calls in either dialect, or
 * one JSON object for a structured observation. Schema compilation fills a SchemaGrammarContext
 * with rules and returns an expression for the arguments, which is placed in a tool's rule or
 * directly in root. grammarText then joins the head, compiled and fixed rules.
 */
#include "assistant/tool_call_grammar.h"

#include "assistant/schema_grammar.h"

namespace moravel::assistant {
namespace {

std::string grammarText(const std::vector<std::string>& head, const SchemaGrammarContext& context) {
    std::string text;
    auto append = [&text](const std::string& line) {
        text += line;
        text += '\n';
    };
    for (const std::string& line : head) append(line);
    for (const std::string& line : context.rules) append(line);
    for (const std::string& line : fixedGrammarRules(context.dialect)) append(line);
    return text;
}

// Three tools give "t0 | t1 | t2".
std::string joinedNames(const std::vector<std::string>& names) {
    std::string result;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) result += " | ";
        result += names[i];
    }
    return result;
}

std::optional<std::string> buildToolCallGrammar(const std::vector<ToolDefinition>& tools,
                                                GrammarDialect dialect) {
    // Without tools the call rule would have an empty list of alternatives.
    if (tools.empty()) return std::nullopt;
    SchemaGrammarContext context;
    context.dialect = dialect;
    bool json = dialect == GrammarDialect::json;
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const ToolDefinition& tool = tools[i];
        // Must be set before compiling, since a refusal quotes it.
        context.toolName = tool.name;
        // Rule names come from the index, so dots or repeats in tool names cannot disturb them.
        std::string prefix = "t" + std::to_string(i);
        std::string arguments = compileObjectSchemaRule(context, tool.parameters, prefix + "-args", true);
        // The JSON name is escaped twice, giving "\"calendar.search\"" in the rule. The "}" here
        // closes the "{" opened by the call rule. Because the name comes before the arguments,
        // choosing it fixes which schema applies.
        context.addRule(prefix, json ? grammarLiteral(jsonStringLiteral(tool.name)) +
                                           R"( ws "," ws "\"arguments\"" ws ":" ws )" + arguments +
                                           R"( "}" ws)"
                                     : grammarLiteral(tool.name) + " " + arguments);
        names.push_back(prefix);
    }
    std::vector<std::string> head;
    if (json) {
        head.push_back("root ::= call (ws call)? (ws call)? (ws call)? ws");
        // The parentheses keep each "|" inside the list of names; without them the alternatives
        // would split the whole rule, and the opening and closing tags would belong only to the
        // first and last tool.
        head.push_back(R"(call ::= "<tool_call>" ws "{" ws "\"name\"" ws ":" ws ()" + joinedNames(names) +
                       R"() ws "</tool_call>")");
    } else {
        head.push_back("root ::= call call? call? call? " + grammarLiteral("<|tool_response>") + "?");
        head.push_back("call ::= " + grammarLiteral("<|tool_call>call:") + " (" + joinedNames(names) + ") " +
                       grammarLiteral("<tool_call|>"));
    }
    return grammarText(head, context);
}

}  // namespace

std::optional<std::string> toolCallGrammar(const std::vector<ToolDefinition>& tools, bool gemma) {
    if (gemma) return gemmaToolCallGrammar(tools);
    return buildToolCallGrammar(tools, GrammarDialect::json);
}

std::optional<std::string> gemmaToolCallGrammar(const std::vector<ToolDefinition>& tools) {
    return buildToolCallGrammar(tools, GrammarDialect::gemma);
}

std::string structuredObservationGrammar(const JSONValue& schema) {
    SchemaGrammarContext context;
    context.toolName = "structured observation";
    context.dialect = GrammarDialect::json;
    // The options must be in place before compilation, which takes its settings from the context.
    context.asciiOnly = true;
    std::string object = compileObjectSchemaRule(context, schema, "json-object", true);
    return grammarText({"root ::= " + object}, context);
}

}  // namespace moravel::assistant
