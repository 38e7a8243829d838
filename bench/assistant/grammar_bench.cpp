// Grammar build time: the engine rebuilds the tool-call grammar whenever the offered tools
// change, so one build should stay far below a millisecond per tool.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "assistant/tool_call_grammar.h"

namespace moravel::assistant {
namespace {

ToolDefinition tool(std::string name, std::string_view parameters) {
    ToolDefinition definition;
    definition.name = std::move(name);
    definition.description = "benchmark tool";
    definition.parameters = JSONValue::parse(parameters);
    return definition;
}

ToolDefinition simpleTool() {
    return tool("math.calculate",
                R"({"type":"object","additionalProperties":false,"required":["expression"],
                  "properties":{"expression":{"type":"string","minLength":1,"maxLength":512}}})");
}

// A schema as large as the host's biggest tools: nested objects, arrays, enumerations,
// nullable fields and a discriminated oneOf.
ToolDefinition richTool(int index) {
    return tool("family" + std::to_string(index) + ".action",
                R"({"type":"object","additionalProperties":false,
    "required":["query","range"],
    "properties":{
      "query":{"type":"string","minLength":1,"maxLength":200},
      "range":{"type":"object","additionalProperties":false,"required":["start"],
               "properties":{"start":{"type":"string","minLength":1},"end":{"type":["string","null"]}}},
      "limit":{"type":"integer"},
      "sort":{"enum":["newest","oldest","relevance"]},
      "labels":{"type":"array","items":{"type":"string","maxLength":40},"maxItems":10},
      "include":{"type":"boolean"},
      "target":{"oneOf":[
        {"additionalProperties":false,"required":["kind","id"],
         "properties":{"kind":{"enum":["event"]},"id":{"type":"string","minLength":1}}},
        {"additionalProperties":false,"required":["kind","title"],
         "properties":{"kind":{"enum":["reminder"]},"title":{"type":"string"},"due":{"type":["string","null"]}}}]}}})");
}

// Until the built-in catalog exists, a stand-in of comparable size: 40 tools, a quarter of
// them rich, the rest small.
std::vector<ToolDefinition> catalogStandIn() {
    std::vector<ToolDefinition> tools;
    for (int i = 0; i < 40; ++i) {
        if (i % 4 == 0) {
            tools.push_back(richTool(i));
        } else {
            ToolDefinition small = simpleTool();
            small.name = "tool" + std::to_string(i) + ".run";
            tools.push_back(std::move(small));
        }
    }
    return tools;
}

void buildGrammar(benchmark::State& state, std::vector<ToolDefinition> tools, bool gemma) {
    for (auto _ : state) benchmark::DoNotOptimize(toolCallGrammar(tools, gemma));
    // Seconds per tool (shown with an SI prefix, such as 4.2u).
    state.counters["per_tool"] =
        benchmark::Counter(static_cast<double>(tools.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(buildGrammar, one_simple_tool_json, {simpleTool()}, false);
BENCHMARK_CAPTURE(buildGrammar, one_simple_tool_gemma, {simpleTool()}, true);
BENCHMARK_CAPTURE(buildGrammar, one_rich_tool_json, {richTool(0)}, false);
BENCHMARK_CAPTURE(buildGrammar, one_rich_tool_gemma, {richTool(0)}, true);
BENCHMARK_CAPTURE(buildGrammar, catalog_json, catalogStandIn(), false);
BENCHMARK_CAPTURE(buildGrammar, catalog_gemma, catalogStandIn(), true);

}  // namespace
}  // namespace moravel::assistant

BENCHMARK_MAIN();
