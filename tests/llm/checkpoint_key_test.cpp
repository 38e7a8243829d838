/*
 * Checks how a checkpoint key turns into a file stem and into JSON, and how the digests around it
 * are computed. A conversation's stem carries its UUID, while a static prefix's stem is a
 * shortened SHA-256 over only some of the key's fields. Keys that differ can therefore share a
 * stem, and only comparing whole keys tells them apart. The JSON form keeps the full key and must
 * survive a round trip.
 */
#include "llm/checkpoint_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "assistant/json_value.h"
#include "support/temp_dir.h"

namespace moravel::llm {
namespace {

const std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The kind is left at its default, which is the static prefix, as the JSON check in the prefix
// test shows.
CheckpointKey prefixKey() {
    CheckpointKey key;
    key.identity = {"model", "engine", "ctx=4096;kv=q8_0;fa=1", "template"};
    return key;
}

TEST(CheckpointKey, ConversationStemIsTheLowerCaseUUID) {
    const auto id = *platform::UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    CheckpointKey key = prefixKey();
    key.kind = CheckpointKey::Kind::conversationOf(id);
    // The stem is in lower case although the id was parsed from upper case; the JSON below spells
    // the same id in upper case.
    EXPECT_EQ(key.fileStem(), "conv-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const nlohmann::json json = key;
    EXPECT_EQ(json.at("kind"),
              nlohmann::json::parse(R"({"conversation":{"_0":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}})"));
    EXPECT_EQ(json.get<CheckpointKey>(), key);
}

TEST(CheckpointKey, PrefixStemIgnoresModelEngineAndTemplate) {
    const CheckpointKey key = prefixKey();
    // The digest is cut to 40 of its 64 hex digits, so with the seven characters of "prefix-" the
    // stem has 47.
    EXPECT_EQ(key.fileStem(), "prefix-" + sha256Hex("|ctx=4096;kv=q8_0;fa=1|").substr(0, 40));
    EXPECT_EQ(key.fileStem().size(), 47u);
    // Pointers to members let one loop change a single identity field at a time. The stem stays
    // the same but the key does not, so a matching file name is no proof of a matching model,
    // engine or template.
    for (auto change : {&CheckpointIdentity::modelKey, &CheckpointIdentity::engineVersion,
                        &CheckpointIdentity::templateHash}) {
        CheckpointKey other = key;
        other.identity.*change = "other";
        EXPECT_EQ(other.fileStem(), key.fileStem());
        EXPECT_NE(other, key);
    }
    CheckpointKey tools = key;
    tools.toolHash = "x";
    EXPECT_NE(tools.fileStem(), key.fileStem());
    const nlohmann::json json = key;
    EXPECT_EQ(json.at("kind"), nlohmann::json::parse(R"({"staticPrefix":{}})"));
    EXPECT_EQ(json.get<CheckpointKey>(), key);
}

TEST(CheckpointKey, KindDecodingNeedsExactlyOneKnownMember) {
    // An array, an object without a known member and one with both known members end in the same
    // error text.
    for (const char* text :
         {R"({})", R"({"other":{}})", R"({"staticPrefix":{},"conversation":{"_0":"x"}})", "[]"}) {
        SCOPED_TRACE(text);
        try {
            (void)nlohmann::json::parse(text).get<CheckpointKey::Kind>();
            ADD_FAILURE() << "decoded";
        } catch (const assistant::JSONValueError& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
    // A member with another name beside a known one is ignored.
    EXPECT_TRUE(
        nlohmann::json::parse(R"({"staticPrefix":{},"x":1})").get<CheckpointKey::Kind>().isStaticPrefix());
    // Here the member is known but its payload is missing or no UUID. Only the fact of a throw is
    // fixed, not its type or text.
    for (const char* text : {R"({"conversation":{}})", R"({"conversation":{"_0":"not-a-uuid"}})"})
        EXPECT_ANY_THROW(nlohmann::json::parse(text).get<CheckpointKey::Kind>()) << text;
}

TEST(CheckpointKey, DigestsAndThinkingSuffix) {
    EXPECT_EQ(sha256Hex(""), emptySha);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toolDefinitionsHash({}), emptySha);

    assistant::ToolDefinition a{"a.first", "First.", assistant::JSONValue(assistant::JSONValue::Object{})};
    assistant::ToolDefinition b{"b.second", "Second.", assistant::JSONValue(assistant::JSONValue::Object{})};
    // The digest covers each tool's function object as JSON text, joined by a newline with none at
    // the end. The order of the tools is part of it, so the same tools listed the other way round
    // give another hash.
    EXPECT_EQ(toolDefinitionsHash({a}), sha256Hex(a.functionObject().jsonText()));
    EXPECT_EQ(toolDefinitionsHash({a, b}),
              sha256Hex(a.functionObject().jsonText() + "\n" + b.functionObject().jsonText()));
    EXPECT_NE(toolDefinitionsHash({a, b}), toolDefinitionsHash({b, a}));

    using assistant::ReasoningMode;
    // Fast mode gets a closed, empty think block, but only if the template contains
    // enable_thinking in exactly this case.
    EXPECT_EQ(thinkingSuffix(ReasoningMode::fast, "{% if enable_thinking %}"), "<think>\n\n</think>\n\n");
    EXPECT_EQ(thinkingSuffix(ReasoningMode::deep, "{% if enable_thinking %}"), "");
    EXPECT_EQ(thinkingSuffix(ReasoningMode::fast, "{% if Enable_Thinking %}"), "");
    // The think block goes into the hash even for a template that never mentions thinking, so
    // editing that text changes the hash of every template.
    EXPECT_EQ(templateHash("T"), sha256Hex("T|<think>\n\n</think>\n\n"));
}

TEST(CheckpointKey, FingerprintFollowsTheFileAndFailsQuietly) {
    testing::TempDir dir;
    EXPECT_EQ(modelFileFingerprint(dir / "missing.gguf"), std::nullopt);
    std::ofstream(dir / "model.gguf") << "weights";
    const auto first = modelFileFingerprint(dir / "model.gguf");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(modelFileFingerprint(dir / "model.gguf"), first);
    // Reached through a link of another name: the name handed over counts, the file's own
    // attributes are read.
    std::filesystem::create_symlink(dir / "model.gguf", dir / "link.gguf");
    EXPECT_NE(modelFileFingerprint(dir / "link.gguf"), first);
    // A replaced file is another file.
    std::filesystem::remove(dir / "model.gguf");
    // The new content has 15 bytes instead of 7, so the files differ in size even if their
    // timestamps come out equal.
    std::ofstream(dir / "model.gguf") << "weights, longer";
    EXPECT_NE(modelFileFingerprint(dir / "model.gguf"), first);
}

}  // namespace
}  // namespace moravel::llm
