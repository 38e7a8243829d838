/*
 * Checks how a ModelMessage is read from and written to JSON, and what makes two messages equal.
 * minimalJSON holds the four required keys and fullMessage sets the six optional fields too; the
 * tests start from one of these and alter it. Reading accepts null optionals and unknown keys but
 * throws JSONValueError for missing or mistyped fields, while writing leaves absent fields out. A
 * field added to ModelMessage is covered only once it is set in fullMessage and given a row in the
 * equality test.
 */
#include "assistant/model_message.h"

#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/json_value.h"
#include "assistant/test_ids.h"

namespace moravel::assistant {
namespace {

using nlohmann::json;
using testing::testID;

constexpr const char* id1 = "01010101-0101-0101-0101-010101010101";
// The text of testID(0xAB). Its hex digits are partly letters, so comparing against it also pins
// that ids are written in upper case, which the all-digit id1 cannot show.
constexpr const char* idAB = "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB";

json minimalJSON() {
  return json{{"id", idAB}, {"role", "user"}, {"content", "Hi"}, {"createdAt", 700000000.25}};
}

// The equality cases dereference photo, its report, attachments and earlierChats without a check
// and swap two attachments, so these must stay set and the list must keep two entries. The ids
// differ, so mixing up toolCallID, the photo's id and conversationID would show.
ModelMessage fullMessage() {
  ModelMessage message;
  message.id = testID(0xAB);
  message.role = MessageRole::tool;
  message.content = "{\"ok\":true}";
  message.toolName = "calendar.search";
  message.toolCallID = testID(1);
  message.createdAt = Date{-12.5};
  message.photo = assistant::PhotoAttachment{testID(2), assistant::PhotoReport{"a cat", "yes", "", "[1] HI", {"n"}, "m", 1.5}};
  message.displayText = "shown";
  message.attachments = std::vector<MessageAttachment>{{"a.pdf"}, {"b.txt"}};
  message.earlierChats = std::vector<EarlierChatSource>{{testID(3), Date{5}}};
  return message;
}

TEST(ModelMessageJSON, MinimalMessageLeavesOptionalsAbsentAndWritesFourKeys) {
  auto message = minimalJSON().get<ModelMessage>();
  EXPECT_EQ(message.id, testID(0xAB));
  EXPECT_EQ(message.role, MessageRole::user);
  EXPECT_EQ(message.createdAt, Date{700000000.25});
  EXPECT_FALSE(message.toolName || message.toolCallID || message.photo || message.displayText ||
               message.attachments || message.earlierChats);
  EXPECT_EQ(json(message), minimalJSON());
}

TEST(ModelMessageJSON, NullOptionalsAndUnknownKeysReadAsAbsent) {
  json withNulls = minimalJSON();
  for (const char* key : {"toolName", "toolCallID", "photo", "displayText", "attachments", "earlierChats"}) {
    withNulls[key] = nullptr;
  }
  withNulls["futureField"] = {{"x", 1}};
  EXPECT_EQ(withNulls.get<ModelMessage>(), minimalJSON().get<ModelMessage>());
  // Nothing unknown is carried along: futureField is not written back, and the nulls come out as
  // missing keys.
  EXPECT_EQ(json(withNulls.get<ModelMessage>()), minimalJSON());
}

TEST(ModelMessageJSON, FullMessageRoundTrips) {
  ModelMessage message = fullMessage();
  json encoded = message;
  EXPECT_EQ(encoded["id"], idAB);
  EXPECT_EQ(encoded["toolCallID"], id1);
  EXPECT_EQ(encoded["role"], "tool");
  EXPECT_EQ(encoded["createdAt"], -12.5);
  EXPECT_EQ(encoded["attachments"], json::parse(R"([{"name":"a.pdf"},{"name":"b.txt"}])"));
  EXPECT_EQ(encoded["earlierChats"][0]["conversationID"], "03030303-0303-0303-0303-030303030303");
  EXPECT_EQ(encoded.get<ModelMessage>(), message);
  // The second trip goes through text, so it also covers escaping the quotes in content and
  // printing and parsing the numbers.
  EXPECT_EQ(json::parse(encoded.dump()).get<ModelMessage>(), message);
}

// Plain json sorts its keys, so their order shows only through ordered_json, which keeps the order
// of insertion.
TEST(ModelMessageJSON, TextHasTheKeysInTheOrderOfTheFields) {
  ModelMessage message = fullMessage();
  message.earlierChats = std::vector<EarlierChatSource>{{testID(3), Date{5.5}}};
  EXPECT_EQ(nlohmann::ordered_json(message).dump(),
            R"({"id":"ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB","role":"tool","content":"{\"ok\":true}",)"
            R"("toolName":"calendar.search","toolCallID":"01010101-0101-0101-0101-010101010101",)"
            R"("createdAt":-12.5,"photo":{"id":"02020202-0202-0202-0202-020202020202","report":)"
            R"({"description":"a cat","answer":"yes","visibleText":"","recognizedText":"[1] HI","notes":["n"],)"
            R"("model":"m","seconds":1.5}},"displayText":"shown","attachments":[{"name":"a.pdf"},{"name":"b.txt"}],)"
            R"("earlierChats":[{"conversationID":"03030303-0303-0303-0303-030303030303","date":5.5}]})");
}

TEST(ModelMessageJSON, LowerCaseUUIDsRead) {
  json text = minimalJSON();
  text["id"] = "abababab-abab-abab-abab-abababababab";
  EXPECT_EQ(text.get<ModelMessage>().id, testID(0xAB));
}

TEST(ModelMessageJSON, RefusesMissingOrMistypedFields) {
  struct Case {
    const char* key;
    json value;  // null removes the key
  };
  // The four nullptr rows try missing required keys. Among the bad ids, one lacks the last digit
  // and one has an X in place of the first hyphen, so both length and separators count. The photo
  // rows fail inside the nested object: the first has no id, the second a report with only its
  // description.
  const Case cases[] = {
      {"id", nullptr},
      {"role", nullptr},
      {"content", nullptr},
      {"createdAt", nullptr},
      {"id", "not-a-uuid"},
      {"id", "ABABABAB-ABAB-ABAB-ABAB-ABABABABABA"},
      {"id", "ABABABABXABAB-ABAB-ABAB-ABABABABABAB"},
      {"id", 5},
      {"role", "User"},
      {"role", "USER"},
      {"role", "developer"},
      {"role", ""},
      {"content", 3},
      {"createdAt", "2024-01-01T00:00:00Z"},
      {"createdAt", true},
      {"toolName", 1},
      {"toolCallID", "x"},
      {"attachments", json::object()},
      {"attachments", json::array({json::object()})},
      {"earlierChats", json::array({json{{"conversationID", id1}}})},
      {"photo", json{{"report", nullptr}}},
      {"photo", json{{"id", id1}, {"report", json{{"description", "x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    json text = minimalJSON();
    if (c.value.is_null()) {
      text.erase(c.key);
    } else {
      text[c.key] = c.value;
    }
    EXPECT_THROW(text.get<ModelMessage>(), JSONValueError);
  }
  EXPECT_THROW(json::array().get<ModelMessage>(), JSONValueError);
}

TEST(ModelMessageJSON, EveryRoleReadsFromItsExactText) {
  for (auto role : {MessageRole::system, MessageRole::user, MessageRole::assistant, MessageRole::tool}) {
    json text = minimalJSON();
    text["role"] = std::string(rawValue(role));
    EXPECT_EQ(text.get<ModelMessage>().role, role);
  }
}

TEST(ModelMessageJSON, EmptyAttachmentListDiffersFromAbsent) {
  json text = minimalJSON();
  text["attachments"] = json::array();
  auto withEmpty = text.get<ModelMessage>();
  ASSERT_TRUE(withEmpty.attachments);
  EXPECT_TRUE(withEmpty.attachments->empty());
  EXPECT_EQ(json(withEmpty)["attachments"], json::array());
  EXPECT_NE(withEmpty, minimalJSON().get<ModelMessage>());
}

TEST(ModelMessageJSON, PhotoWithoutReportWritesOnlyItsID) {
  ModelMessage message = minimalJSON().get<ModelMessage>();
  message.photo = assistant::PhotoAttachment{testID(1), std::nullopt};
  EXPECT_EQ(json(message)["photo"], json({{"id", id1}}));
  EXPECT_EQ(json(message).get<ModelMessage>(), message);
}

TEST(ModelMessageEquality, ComparesEveryField) {
  const ModelMessage base = fullMessage();
  struct Case {
    const char* name;
    void (*change)(ModelMessage&);
  };
  // Each row changes one thing in a copy of fullMessage. The nanosecond row shows that dates
  // compare without tolerance: near 12.5 neighbouring doubles lie about 2e-15 apart, so adding
  // 1e-9 gives a different value.
  const Case cases[] = {
      {"id", [](ModelMessage& m) { m.id = testID(9); }},
      {"role", [](ModelMessage& m) { m.role = MessageRole::user; }},
      {"content", [](ModelMessage& m) { m.content += " "; }},
      {"toolName absent", [](ModelMessage& m) { m.toolName.reset(); }},
      {"toolCallID", [](ModelMessage& m) { m.toolCallID = testID(9); }},
      {"createdAt by a nanosecond", [](ModelMessage& m) { m.createdAt.secondsSinceReferenceDate += 1e-9; }},
      {"photo report absent", [](ModelMessage& m) { m.photo->report.reset(); }},
      {"photo report notes", [](ModelMessage& m) { m.photo->report->notes.clear(); }},
      {"displayText", [](ModelMessage& m) { m.displayText = ""; }},
      {"attachments empty", [](ModelMessage& m) { m.attachments->clear(); }},
      {"attachments order", [](ModelMessage& m) { std::swap((*m.attachments)[0], (*m.attachments)[1]); }},
      {"earlierChats absent", [](ModelMessage& m) { m.earlierChats.reset(); }},
      {"earlierChats date", [](ModelMessage& m) { (*m.earlierChats)[0].date = Date{6}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelMessage changed = base;
    c.change(changed);
    EXPECT_NE(changed, base);
  }
  // C3 A9 is an accented e as one code point, while e followed by CC 81 is a plain e with a
  // combining accent. Equality must treat them as the same text although the bytes differ.
  ModelMessage decomposed = base;
  decomposed.content = "caf\xC3\xA9";
  ModelMessage precomposed = base;
  precomposed.content = "cafe\xCC\x81";
  EXPECT_EQ(decomposed, precomposed);
}

// A hash set searches only the bucket the hash selects, so equal keys with different hashes would
// be missed. Both matches here are between equal values with different bytes: two spellings of an
// accented name, and 0 against -0.0, whose sign bit differs. Upper and lower case stay distinct.
TEST(MessageRecords, HashAgreesWithEquality) {
  std::unordered_set<MessageAttachment> names{{"caf\xC3\xA9.txt"}, {"a.txt"}};
  EXPECT_EQ(names.count({"cafe\xCC\x81.txt"}), 1u);
  EXPECT_EQ(names.count({"A.txt"}), 0u);
  std::unordered_set<EarlierChatSource> sources{{testID(1), Date{0}}};
  EXPECT_EQ(sources.count({testID(1), Date{-0.0}}), 1u);
  EXPECT_EQ(sources.count({testID(1), Date{1}}), 0u);
}

}  // namespace
}  // namespace moravel::assistant
