// Checks the produced grammars against llama.cpp itself: its grammar parser must load each
// grammar, and its grammar validator must accept or reject sample calls as the schema says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assistant/schema_grammar.h"
#include "assistant/tool_call_grammar.h"
#include "grammar_test_tools.h"
#include "support/temp_dir.h"

#if MORAVEL_HAVE_LLAMA
#include <dlfcn.h>
#include <fcntl.h>
#include <llama.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

// Handed to posix_spawn so that the validator runs with this process's environment, including any
// library search path.
extern char** environ;

namespace moravel::assistant {
namespace {

#if MORAVEL_HAVE_LLAMA

using grammar_testing::json;
using grammar_testing::tool;

// The grammar parser of the sampler; it needs no vocabulary to parse.
bool llamaLoads(const std::string& grammar, const char* start) {
    // A null vocabulary is enough for parsing, and a null result means the grammar or its start
    // rule was refused. A sampler that was created belongs to the caller and must be freed.
    llama_sampler* sampler = llama_sampler_init_grammar(nullptr, grammar.c_str(), start);
    if (sampler == nullptr) return false;
    llama_sampler_free(sampler);
    return true;
}

// llama-gbnf-validator sits in the bin folder beside the lib folder of the linked library.
std::filesystem::path validatorPath() {
    Dl_info info{};
    // dladdr names the shared library that holds this function's address; it returns 0 when it
    // finds none. The empty path then makes SetUp skip the test.
    if (dladdr(reinterpret_cast<void*>(&llama_sampler_init_grammar), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    // Resolving symbolic links first matters because the two parent steps are taken from the real
    // file: /opt/llama/lib/libllama.so leads to /opt/llama/bin.
    std::filesystem::path library = std::filesystem::canonical(info.dli_fname);
    return library.parent_path().parent_path() / "bin" / "llama-gbnf-validator";
}

class GrammarLlama : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so accepts can rely on validator_ naming
    // an existing file.
    void SetUp() override {
        validator_ = validatorPath();
        if (validator_.empty() || !std::filesystem::exists(validator_)) {
            GTEST_SKIP() << "llama-gbnf-validator not found beside the llama library";
        }
    }

    // Whether llama.cpp's validator accepts `input` as a whole under the grammar's "root".
    bool accepts(const std::string& grammar, const std::string& input) {
        // The three files are reused by every call and overwritten each time, so calls within one
        // test must not overlap.
        const auto grammarFile = directory_ / "grammar.gbnf";
        const auto inputFile = directory_ / "input.txt";
        const auto outputFile = directory_ / "output.txt";
        // The temporary stream closes at the end of the statement, which writes its data out
        // before the validator starts.
        std::ofstream(grammarFile, std::ios::binary) << grammar;
        std::ofstream(inputFile, std::ios::binary) << input;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The order matters: standard output is sent to the file first, then standard error is
        // made a copy of it. The other way round, errors would go to the test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> arguments = {validator_.string(), grammarFile.string(), inputFile.string()};
        std::vector<char*> argv;
        // The pointers refer into the strings of arguments, which must stay alive and unchanged
        // until the spawn. The list has to end with a null pointer.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        int status = 0;
        // Waiting for the exit ensures that the output file is complete before it is read. The
        // verdict is taken from the printed text, not from the exit status.
        waitpid(pid, &status, 0);

        std::stringstream output;
        output << std::ifstream(outputFile).rdbuf();
        const std::string text = output.str();
        if (text.find("Input string is valid according to the grammar.") != std::string::npos) return true;
        // Text with neither sentence means the validator never judged the input. Without this
        // check, a grammar it couldn't run would look like a correct rejection.
        EXPECT_NE(text.find("Input string is invalid according to the grammar."), std::string::npos)
            << "validator could not run the grammar:\n"
            << text;
        return false;
    }

    struct Sample {
        std::string input;
        bool accepted;
    };

    void expectSamples(const std::string& grammar, const std::vector<Sample>& samples) {
        // The grammar must load before samples are tried. The assertion leaves only this helper,
        // so the calling test goes on to its next line.
        ASSERT_TRUE(llamaLoads(grammar, "root")) << grammar;
        for (const Sample& sample : samples) {
            SCOPED_TRACE(sample.input);
            EXPECT_EQ(accepts(grammar, sample.input), sample.accepted);
        }
    }

    testing::TempDir directory_{"grammar"};
    std::filesystem::path validator_;
};

// Only city is required. The limits are chosen to be crossed by samples: an empty city is below
// minLength 1, a third tag is above maxItems 2, and 1.5 isn't an integer.
const char* const weatherParameters = R"({"type":"object","additionalProperties":false,"required":["city"],
  "properties":{"city":{"type":"string","minLength":1,"maxLength":40},"unit":{"enum":["c","f"]},
                "days":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"},"maxItems":2},
                "when":{"type":["string","null"]}}})";

// The value of mode picks the branch, and each branch refuses the other's field, so "relative"
// together with a date must fail although both are known properties. The second branch leaves out
// its own type.
const char* const dateParameters = R"({"type":"object","oneOf":[
  {"type":"object","additionalProperties":false,"required":["mode","days"],
   "properties":{"mode":{"enum":["relative"]},"days":{"type":"integer"}}},
  {"additionalProperties":false,"required":["mode","date"],
   "properties":{"mode":{"enum":["absolute"]},"date":{"type":"string","minLength":1}}}]})";

TEST_F(GrammarLlama, JsonToolCallsAcceptedAndRejectedAsTheSchemaSays) {
    const std::string grammar = *toolCallGrammar(
        {tool("weather.get", weatherParameters), tool("date.resolve", dateParameters)}, false);
    const std::string call =
        R"(<tool_call>{"name": "weather.get", "arguments": {"city": "Oslo"}}</tool_call>)";
    // The third sample joins four calls with a line break, nothing and a space, so the separator
    // is free, while the fifth call in the next sample is one too many. Unknown tools, properties
    // and enum values are each tried in an otherwise valid call, so a rejection points to that one
    // rule.
    expectSamples(
        grammar,
        {
            {call, true},
            {"<tool_call>\n{\"name\": \"weather.get\", \"arguments\": {\"city\": \"Oslo \\\"N\\\"\", "
             "\"days\": -3, "
             "\"tags\": [\"a\", \"b\"], \"unit\": \"f\", \"when\": null}}\n</tool_call>\n",
             true},
            {call + "\n" + call + call + " " + call, true},
            {call + call + call + call + call, false},  // at most four calls
            {R"(<tool_call>{"name": "weather.get", "arguments": {"unit": "c"}}</tool_call>)",
             false},  // city missing
            {R"(<tool_call>{"name": "weather.get", "arguments": {"city": "Oslo", "unit": "k"}}</tool_call>)",
             false},
            {R"(<tool_call>{"name": "weather.get", "arguments": {"city": "Oslo", "wind": 1}}</tool_call>)",
             false},
            {R"(<tool_call>{"name": "weather.get", "arguments": {"city": ""}}</tool_call>)", false},
            {R"(<tool_call>{"name": "weather.get", "arguments": {"city": "Oslo", "tags": ["a", "b", "c"]}}</tool_call>)",
             false},
            {R"(<tool_call>{"name": "weather.get", "arguments": {"city": "Oslo", "days": 1.5}}</tool_call>)",
             false},
            {R"(<tool_call>{"name": "weather.put", "arguments": {"city": "Oslo"}}</tool_call>)", false},
            {R"(<tool_call>{"name": "date.resolve", "arguments": {"mode": "relative", "days": 2}}</tool_call>)",
             true},
            {R"(<tool_call>{"name": "date.resolve", "arguments": {"mode": "absolute", "date": "2026-01-02"}}</tool_call>)",
             true},
            {R"(<tool_call>{"name": "date.resolve", "arguments": {"mode": "relative", "date": "2026-01-02"}}</tool_call>)",
             false},
            {R"(<tool_call>{"name": "date.resolve", "arguments": {"mode": "absolute"}}</tool_call>)", false},
        });
    // The grammar must also load with "call" as its start rule, which is a separate entry point
    // from "root".
    EXPECT_TRUE(llamaLoads(grammar, "call"));
}

// The same two schemas go through the other dialect, where names are bare and strings stand
// between <|"|> marks. The characters <, > and | are allowed inside a string as long as they don't
// form a mark, as in "a <b> |c". Properties must come in sorted order, so unit before city fails,
// although the same pair passes in the first sample.
TEST_F(GrammarLlama, GemmaToolCallsAcceptedAndRejectedAsTheSchemaSays) {
    const std::string grammar = *toolCallGrammar(
        {tool("weather.get", weatherParameters), tool("date.resolve", dateParameters)}, true);
    const std::string call =
        R"(<|tool_call>call:weather.get{city:<|"|>Oslo<|"|>,unit:<|"|>c<|"|>}<tool_call|>)";
    expectSamples(
        grammar,
        {
            {call, true},
            {call + call + "<|tool_response>", true},
            {R"(<|tool_call>call:weather.get{city:<|"|>a <b> |c<|"|>,days:-3,tags:[<|"|>x<|"|>],when:null}<tool_call|>)",
             true},
            {R"(<|tool_call>call:weather.get{unit:<|"|>c<|"|>}<tool_call|>)", false},  // city missing
            {R"(<|tool_call>call:weather.get{city:<|"|>Oslo<|"|>,unit:<|"|>k<|"|>}<tool_call|>)", false},
            {R"(<|tool_call>call:weather.get{city:<|"|>Oslo<|"|>,wind:1}<tool_call|>)", false},
            {R"(<|tool_call>call:weather.get{city: <|"|>Oslo<|"|>}<tool_call|>)",
             false},  // no whitespace between tokens
            {R"(<|tool_call>call:weather.get{unit:<|"|>c<|"|>,city:<|"|>Oslo<|"|>}<tool_call|>)",
             false},  // property order
            {R"(<|tool_call>call:date.resolve{days:2,mode:<|"|>relative<|"|>}<tool_call|>)", true},
            {R"(<|tool_call>call:date.resolve{date:<|"|>x<|"|>,mode:<|"|>relative<|"|>}<tool_call|>)", false},
        });
    EXPECT_TRUE(llamaLoads(grammar, "call"));
}

TEST_F(GrammarLlama, ObservationAcceptsOnlyAsciiStrings) {
    // This grammar describes one bare JSON object, without a tool name or call tags around it.
    const std::string grammar = structuredObservationGrammar(json(
        R"({"type":"object","additionalProperties":false,"required":["label"],
          "properties":{"label":{"type":"string","minLength":1},"count":{"type":"integer"}}})"));
    expectSamples(grammar, {
                               {R"({"label": "a \"cat\" \/ dog", "count": 2})", true},
                               {R"({"label": "caf)"
                                "\xc3\xa9"
                                R"("})",
                                false},
                               {R"({"label": "cat\n"})", false},
                               {R"({"count": 2})", false},
                           });
}

// Every construct the compiler writes, in both dialects, must load in llama.cpp's parser.
TEST(GrammarLlamaParse, EveryConstructLoads) {
    // The array properties cover the shapes of a repeat: none at all (a), exactly one (b), a range
    // of 2 to 5 (c) and no upper limit (d). The enum mixes strings that need escaping with
    // numbers, a boolean and null. Only the parser is used here, so this test also runs where the
    // validator is absent.
    const char* const schemas[] = {
        R"({"type":"object","additionalProperties":false})",
        weatherParameters,
        dateParameters,
        R"({"type":"object","additionalProperties":false,"properties":{
          "a":{"type":"array","items":{"type":"string"},"maxItems":0},
          "b":{"type":"array","items":{"type":"integer"},"minItems":1,"maxItems":1},
          "c":{"type":"array","items":{"type":"number"},"minItems":2,"maxItems":5},
          "d":{"type":"array","items":{"type":"boolean"},"minItems":3},
          "e":{"type":"array","items":{"type":"object","additionalProperties":false,
                                       "properties":{"x":{"type":"string","maxLength":3}}}},
          "f":{"type":["object","null"],"additionalProperties":false},
          "g":{"enum":["say \"hi\"","back\\slash",1,2.5,true,null]},
          "h":{"type":"string","minLength":2,"maxLength":2},
          "i":{"oneOf":[{"additionalProperties":false,"required":["k"],"properties":{"k":{"enum":[1]}}},
                        {"additionalProperties":false,"required":["k"],"properties":{"k":{"enum":[2]}}}]},
          "j":{"type":["integer","string","array"],"items":{"type":"null"}}}})",
    };
    for (const char* schema : schemas) {
        SCOPED_TRACE(schema);
        // The second name holds a quote and backslashes, escaped differently per dialect.
        const std::vector<ToolDefinition> tools = {tool("x.first", schema), tool(R"(odd"na\me\)", schema)};
        // The odd name ends in a backslash, so if it were left unescaped it would swallow the
        // quote that closes the literal and the grammar wouldn't load.
        for (bool gemma : {false, true}) {
            const std::string grammar = *toolCallGrammar(tools, gemma);
            EXPECT_TRUE(llamaLoads(grammar, "root")) << grammar;
            EXPECT_TRUE(llamaLoads(grammar, "call")) << grammar;
        }
        // The observation form is built from the schema alone and is loaded only from "root".
        const std::string observation = structuredObservationGrammar(json(schema));
        EXPECT_TRUE(llamaLoads(observation, "root")) << observation;
    }
}

#else

// Without the library this single skipped test stands in for the suite, so the test report shows
// that the grammars weren't checked.
TEST(GrammarLlama, NeedsLlama) {
    GTEST_SKIP() << "built without llama.cpp";
}

#endif

}  // namespace
}  // namespace moravel::assistant
