/*
 * Checks the share record's value types without touching the disk: the raw values and titles of
 * the enums, the JSON a record turns into, and the JSON it accepts. textRecord() is the common
 * expected value: one test writes it and compares the exact text, another reads equivalent JSON
 * and compares the record. read() goes the other way, from text through nlohmann's parser to the
 * record's own conversion. A refusal must arrive as assistant::JSONValueError, and an absent
 * optional must stay distinct from zero.
 */
#include "tools/inbox/share_inbox_records.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/json_value.h"

namespace moravel::tools {
namespace {

// Both ids contain letters as well as digits, so the tests below can tell upper case from lower.
// Dereferencing the parse result needs well-formed text here.
const auto recordID = *platform::UUID::parse("6BA7B810-9DAD-41D1-80B4-00C04FD430C8");
const auto itemID = *platform::UUID::parse("0F0E0D0C-0B0A-4908-8706-050403020100");

// The half second in 700000000.5 is exact in a double, so writing and reading give back the same
// date. The pixel sizes and the preparation time are left empty, so the writer test can see that
// their keys are left out.
ShareInboxRecord textRecord() {
    ShareInboxItem item{itemID, ShareInboxItemKind::text, "Notes", "item-0.txt", std::nullopt, 5, {}, {}};
    return ShareInboxRecord{
        recordID, assistant::Date{700000000.5}, ShareInboxAction::rewrite, {item}, std::nullopt};
}

// Text that is not JSON would throw nlohmann's own parse error instead of JSONValueError, so the
// refusal cases have to be well-formed JSON of the wrong shape.
ShareInboxRecord read(const std::string& text) {
    return nlohmann::json::parse(text).get<ShareInboxRecord>();
}

TEST(ShareInboxAction, RawValuesTitlesAndCases) {
    const auto cases = allCases<ShareInboxAction>();
    // ASSERT ends the test on a size mismatch; with EXPECT the loop could index past the four
    // entries of raw and titles.
    ASSERT_EQ(cases.size(), 4u);
    const char* const raw[] = {"summarize", "explain", "rewrite", "extractTasks"};
    const char* const titles[] = {"Summarize", "Explain", "Rewrite", "Extract Tasks"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), raw[i]);
        EXPECT_EQ(title(cases[i]), titles[i]);
    }
    // A title is not accepted in place of a raw value, even where the two differ just in the case
    // of one letter.
    EXPECT_EQ(fromRawValue<ShareInboxAction>("Summarize"), std::nullopt);
    EXPECT_EQ(fromRawValue<ShareInboxItemKind>("webURL"), ShareInboxItemKind::webURL);
}

TEST(ShareInboxRecordJSON, WritesFieldsInOrderLeavingAbsentKeysOut) {
    // ordered_json keeps the order in which fields were added, while plain nlohmann::json sorts
    // its keys, so this text comparison pins the field order too.
    EXPECT_EQ(nlohmann::ordered_json(textRecord()).dump(),
              R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","createdAt":700000000.5,"action":"rewrite",)"
              R"("items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"Notes",)"
              R"("fileName":"item-0.txt","byteCount":5}]})");

    auto picture = textRecord();
    picture.items[0] = {itemID, ShareInboxItemKind::image, "P", "item-0.png", std::nullopt, 9, 640, 480};
    // A zero that is present must be written. It comes out as 0.0 because the field is a double;
    // textRecord() holds no value there and so gets no key.
    picture.preparationSeconds = 0;
    EXPECT_EQ(nlohmann::ordered_json(picture).dump(),
              R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","createdAt":700000000.5,"action":"rewrite",)"
              R"("items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"image","displayName":"P",)"
              R"("fileName":"item-0.png","byteCount":9,"pixelWidth":640,"pixelHeight":480}],)"
              R"("preparationSeconds":0.0})");
}

TEST(ShareInboxRecordJSON, ReadsKeysInAnyOrderAndIdsInAnyCase) {
    const auto record =
        read(R"({"items":[{"byteCount":5,"fileName":"item-0.txt","displayName":"Notes","kind":"text",)"
             R"("id":"0f0e0d0c-0b0a-4908-8706-050403020100","extra":1}],"action":"rewrite",)"
             R"("createdAt":700000000.5,"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","unknown":[1,2]})");
    // The "extra" key in the item and the "unknown" key in the record are skipped, and ids read in
    // lower case equal the upper-case ones.
    EXPECT_EQ(record, textRecord());
    EXPECT_FALSE(record.preparationSeconds.has_value());
    const auto written = nlohmann::ordered_json(record).dump();
    EXPECT_NE(written.find("6BA7B810-9DAD-41D1-80B4-00C04FD430C8"), std::string::npos);
    EXPECT_EQ(written.find("preparationSeconds"), std::string::npos);
    EXPECT_EQ(read(written), record);
}

TEST(ShareInboxRecordJSON, RefusesMissingKeysWrongTypesAndUnknownRawValues) {
    // This item has no file name, link or pixel sizes and still reads at the end of the test, so
    // those keys are optional.
    const std::string item =
        R"({"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"N","byteCount":1})";
    const std::string head = R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","createdAt":1,)";
    // The cases leave out a required key, give a key the wrong type, or use an unknown raw value.
    // For byteCount, 1 is accepted while "1" and 1.5 are refused.
    const std::string cases[] = {
        R"({"createdAt":1,"action":"rewrite","items":[]})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","action":"rewrite","items":[]})",
        head + R"("items":[]})",
        head + R"("action":"rewrite"})",
        head + R"("action":"Summarize","items":[]})",
        head + R"("action":"rewrite","items":{}})",
        head + R"("action":"rewrite","items":[{"kind":"text","displayName":"N","byteCount":1}]})",
        head +
            R"("action":"rewrite","items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"video","displayName":"N","byteCount":1}]})",
        head +
            R"("action":"rewrite","items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","byteCount":1}]})",
        head +
            R"("action":"rewrite","items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"N"}]})",
        head +
            R"("action":"rewrite","items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"N","byteCount":"1"}]})",
        head +
            R"("action":"rewrite","items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"N","byteCount":1.5}]})",
        head +
            R"("action":"rewrite","items":[{"id":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"text","displayName":"N","byteCount":1,"pixelWidth":"2"}]})",
        head + R"("action":"rewrite","items":[)" + item + R"(],"preparationSeconds":"1"})",
        R"({"id":"not-a-uuid","createdAt":1,"action":"rewrite","items":[]})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","createdAt":"2001-01-01","action":"rewrite","items":[]})",
        "[]",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(read(text), assistant::JSONValueError);
    }
    // The same head and item without a defect must read; otherwise the cases above could be
    // failing for a reason they share.
    EXPECT_NO_THROW(read(head + R"("action":"rewrite","items":[)" + item + "]}"));
}

TEST(ShareInboxItem, AnAbsentPixelSizeDiffersFromZero) {
    // Width is absent and height is 1, so setting the copy's width to 0 makes the single
    // difference being compared.
    ShareInboxItem absent{itemID, ShareInboxItemKind::image, "P", "item-0.png", std::nullopt, 9, {}, 1};
    auto zero = absent;
    zero.pixelWidth = 0;
    EXPECT_NE(absent, zero);
    auto record = textRecord();
    auto timed = record;
    timed.preparationSeconds = 0;
    EXPECT_NE(record, timed);
}

}  // namespace
}  // namespace moravel::tools
