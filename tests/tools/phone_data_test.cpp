/*
 * Checks how the phone tools' data types compare, convert to and from JSON, and release what they
 * hold. The IMAP, sound event and photo search tests work on plain values, so they need no set-up.
 * The subscription test drives a hand-run main executor, which lets it look at the bus before and
 * after the queued removal. The database test uses a second SQLite connection as a probe: its
 * insert stays blocked for as long as the first connection is open.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assistant/json_value.h"
#include "support/temp_dir.h"
#include "tools/phone/environment_sound.h"
#include "tools/phone/local_database.h"
#include "tools/phone/mail_session.h"

namespace moravel::tools {
namespace {

TEST(IMAPRecords, CompareCaseByCaseAndMemberByMember) {
    EXPECT_EQ(fromRawValue<IMAPStatus>("PREAUTH"), IMAPStatus::preauth);
    EXPECT_EQ(fromRawValue<IMAPStatus>("ok"), std::nullopt);
    EXPECT_EQ(rawValue(IMAPStatus::bye), "BYE");

    const IMAPValue nested{
        IMAPValue::List{{IMAPValue{IMAPValue::Atom{"FLAGS"}}, IMAPValue{IMAPValue::Null{}}}}};
    const IMAPResponse fetch{IMAPResponse::Fetch{7, {{"BODY", nested}}}};
    IMAPResponse otherValue = fetch;
    // Changes a value nested inside the copy's attribute list, so the inequality below holds only
    // if comparison descends through the response, the attribute and the IMAP value.
    std::get<IMAPResponse::Fetch>(otherValue.value).attributes[0].value = IMAPValue{IMAPValue::List{}};
    EXPECT_EQ(fetch, IMAPResponse(fetch));
    EXPECT_NE(fetch, otherValue);
    // An atom and a string with the same bytes are different cases.
    EXPECT_NE(IMAPValue{IMAPValue::Atom{"A"}}, IMAPValue{IMAPValue::String{{'A'}}});
    // Neither side is given any content, so the alternative held is what must tell them apart.
    EXPECT_NE(IMAPResponse{IMAPResponse::Continuation{}}, IMAPResponse{IMAPResponse::Other{}});
    // An absent first member is not equal to a present but empty one.
    EXPECT_NE((IMAPResponse{IMAPResponse::Status{std::nullopt, IMAPStatus::ok, std::nullopt}}),
              (IMAPResponse{IMAPResponse::Status{"", IMAPStatus::ok, std::nullopt}}));
    // The same two attributes in a different order still compare equal, so their order carries no
    // meaning here.
    EXPECT_EQ((IMAPListEntry{{"\\HasNoChildren", "\\Marked"}, "INBOX"}),
              (IMAPListEntry{{"\\Marked", "\\HasNoChildren"}, "INBOX"}));
    EXPECT_NE(IMAPRawResponse{{IMAPRawResponse::Line{{'a'}}}},
              IMAPRawResponse{{IMAPRawResponse::Literal{{'a'}}}});
    IMAPLimits limits{1, 2, 3, 4, 5, 6, 7};
    IMAPLimits otherLimits = limits;
    // One changed member must be enough to break equality; 8 differs from all the initial values 1
    // to 7.
    otherLimits.maxUntaggedPerCommand = 8;
    EXPECT_NE(limits, otherLimits);
}

const char* const eventJSON =
    R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"dog_barking","confidence":0.875,"detectedAt":123.5})";

TEST(EnvironmentSoundEvent, ReadsAndWritesItsJSONForm) {
    const auto event = nlohmann::json::parse(eventJSON).get<EnvironmentSoundEvent>();
    EXPECT_EQ(event,
              (EnvironmentSoundEvent{*platform::UUID::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8"),
                                     EnvironmentSoundKind::dogBarking, 0.875, assistant::Date{123.5}}));
    // ordered_json keeps insertion order, so this pins the key order as well as the upper-case
    // UUID. Plain json would sort the keys and put confidence first.
    EXPECT_EQ(nlohmann::ordered_json(event).dump(), eventJSON);
    const char* const raw[] = {"doorbell",    "knocking",      "alarm", "dog_barking",
                               "baby_crying", "water_running", "music", "speech"};
    const auto cases = allCases<EnvironmentSoundKind>();
    // Has to stop the test on a mismatch, because the loop below indexes raw with positions from
    // cases. The loop also ties each raw string to its place in the case order.
    ASSERT_EQ(cases.size(), 8u);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(nlohmann::json(cases[i]), raw[i]);

    auto closer = event;
    // Roughly one step above 0.875 in double precision, so equality has to be exact, without a
    // tolerance.
    closer.confidence = 0.8750000000000001;
    EXPECT_NE(event, closer);
}

TEST(EnvironmentSoundEvent, RefusesMissingAndMistypedKeys) {
    // Each text spoils one key and leaves the others valid: the first four omit a key, the rest
    // give a wrong value or type. "dogBarking" is refused because the JSON form is "dog_barking".
    const std::string cases[] = {
        R"({"kind":"music","confidence":1,"detectedAt":1})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","confidence":1,"detectedAt":1})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"music","detectedAt":1})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"music","confidence":1})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"dogBarking","confidence":1,"detectedAt":1})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"music","confidence":"1","detectedAt":1})",
        R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"music","confidence":1,"detectedAt":null})",
        R"({"id":7,"kind":"music","confidence":1,"detectedAt":1})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json::parse(text).get<EnvironmentSoundEvent>(), assistant::JSONValueError);
    }
    // An unknown key such as "source" is ignored, and whole numbers are accepted for confidence
    // and detectedAt.
    EXPECT_NO_THROW(
        nlohmann::json::parse(R"({"id":"6BA7B810-9DAD-41D1-80B4-00C04FD430C8","kind":"music","confidence":1,)"
                              R"("detectedAt":1,"source":"watch"})")
            .get<EnvironmentSoundEvent>());
}

// Runs posted work only when asked, as a main loop would later.
class QueuedMain : public runtime::MainExecutor {
public:
    void post(std::function<void()> work) override { queue.push_back(std::move(work)); }
    // Reports the main thread even though posted work waits, so the subscription test also shows
    // that removal is queued rather than run in place.
    bool isMainThread() const override { return true; }
    void runAll() {
        // Takes the batch out before running it, so work that posts more work appends to the
        // emptied queue and can't invalidate this loop. Such additions wait for the next runAll.
        auto pending = std::move(queue);
        queue.clear();
        for (auto& work : pending) work();
    }
    std::vector<std::function<void()>> queue;
};

TEST(EnvironmentSoundSubscription, RemovesItsHandlerOnTheMainThreadWhenItEnds) {
    auto main = std::make_shared<QueuedMain>();
    auto bus = std::make_shared<EnvironmentSoundEventBus>(main);
    const auto mine = platform::UUID::random();
    const auto other = platform::UUID::random();
    bus->handlers[mine] = [](const EnvironmentSoundEvent&) {};
    bus->handlers[other] = [](const EnvironmentSoundEvent&) {};
    std::weak_ptr<EnvironmentSoundEventBus> watched = bus;
    { EnvironmentSoundSubscription subscription(mine, bus); }
    // Drops the test's own reference, so from here the queued work alone can keep the bus alive;
    // watched observes it without extending its life.
    bus.reset();
    EXPECT_EQ(main->queue.size(), 1u);
    ASSERT_FALSE(watched.expired());  // the queued removal keeps the bus
    // Both handlers are still registered, since ending the subscription has only queued the
    // removal.
    EXPECT_EQ(watched.lock()->handlers.size(), 2u);
    // Running the batch also destroys it, and with it the reference to the bus. Without this one
    // the bus would be gone before its handlers could be checked.
    auto kept = watched.lock();
    main->runAll();
    EXPECT_EQ(kept->handlers.count(mine), 0u);
    EXPECT_EQ(kept->handlers.count(other), 1u);
}

TEST(LocalDatabaseConnection, ClosesItsHandleWhenReleased) {
    testing::TempDir dir;
    const std::string path = (dir / "notes.sqlite").string();
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    auto connection = std::make_shared<LocalDatabaseConnection>(handle);
    // The table is committed before BEGIN EXCLUSIVE starts a transaction that is deliberately left
    // open. Its lock makes the handle's lifetime visible from another connection.
    ASSERT_EQ(sqlite3_exec(connection->handle(), "CREATE TABLE notes(body TEXT); BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // No busy timeout is set on this connection, so a locked database returns SQLITE_BUSY at once
    // instead of waiting.
    const auto insert = [&] {
        return sqlite3_exec(other, "INSERT INTO notes VALUES('x')", nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(insert(), SQLITE_BUSY);

    ChatNoteStore store;
    store.connection = connection;
    // Leaves the store as the sole owner of the connection.
    connection.reset();
    EXPECT_EQ(insert(), SQLITE_BUSY);  // the store still holds it
    store.connection.reset();          // closing rolls the open transaction back
    // Succeeds because the lock is gone and the table, created outside the transaction, survives
    // the rollback.
    EXPECT_EQ(insert(), SQLITE_OK);
    // This raw handle has no owning wrapper, so it is closed by hand.
    sqlite3_close_v2(other);
}

TEST(PhotoSearchEngine, CodesAsItsRawValue) {
    EXPECT_EQ(nlohmann::json(PhotoSearchEngine::best), "best");
    EXPECT_EQ(nlohmann::json("quick").get<PhotoSearchEngine>(), PhotoSearchEngine::quick);
    // Raw values match case-sensitively, and an unknown one throws rather than falling back to a
    // default.
    EXPECT_THROW(nlohmann::json("Quick").get<PhotoSearchEngine>(), assistant::JSONValueError);
}

}  // namespace
}  // namespace moravel::tools
