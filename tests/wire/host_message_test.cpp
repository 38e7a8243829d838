/*
 * Checks the codec between HostMessage and its JSON text in both directions. Sample messages
 * covering each payload alternative are encoded and decoded again, and hand-written JSON pins the
 * keys and strings, which a round trip alone could not do. A table of texts then sorts what decode
 * does into three outcomes: a message, an unknown type or an unreadable frame, with nesting depth
 * and value count tried on both sides of their bounds. The ids and samples at the top are shared,
 * so changing one changes the input of several tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/largest_allocation.h"
#include "wire/host_message.h"

namespace moravel::wire {
namespace {

using assistant::JSONValue;
using nlohmann::json;

// Parsed from lower case, while requestIdText spells the same id in upper case. The tests expect
// reading to accept both spellings and encode to write the upper-case one.
const UUID requestId = *UUID::parse("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
// Differs from requestId, so a message that carries both ids, such as HostTextGenerate, fails the
// requestId() test if it reports the wrong one.
const UUID otherId = *UUID::parse("FFFFFFFF-0000-4000-8000-000000000001");
const char* const requestIdText = "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3";

HostInferenceRequest sampleRequest() {
    HostInferenceRequest request;
    request.system = "You are helpful.";
    assistant::ModelMessage message;
    message.id = otherId;
    message.role = assistant::MessageRole::user;
    message.content = "What is on my calendar?";
    // A quarter is exact in binary, so the value can be compared for equality after a round trip.
    message.createdAt = assistant::Date{789'000'123.25};
    message.attachments = std::vector<assistant::MessageAttachment>{};
    request.messages = {message};
    request.settings = assistant::GenerationSettings::standard();
    assistant::ToolDefinition tool;
    tool.name = "calendar.search";
    tool.description = "Search the calendar";
    tool.parameters = JSONValue::object({{"type", "object"}, {"properties", JSONValue::object()}});
    request.toolDefinitions = {tool};
    request.turnBlock = HostInferenceRequest::Block{"Tools ran.", 1};
    return request;
}

VideoStoryboard sampleStoryboard() {
    VideoStoryboard s;
    s.openingImageDescription = "A lighthouse at dusk";
    s.identityInvariant = "A white lighthouse";
    s.sceneInvariant = "Rocky coast, dusk";
    s.cameraInvariant = "Static wide shot";
    // The only beat ends at segment 2, within this target of 3. The decoding table moves that end
    // to 4 to get a storyboard that must be refused.
    s.targetSegments = 3;
    s.segmentSeconds = 2.5;
    s.beats = {{"The lamp turns on", "The lamp glowing", 2}};
    return s;
}

// Needs at least one sample for each payload alternative; EveryCaseRoundTrips counts them. Samples
// with optional fields come both filled and empty, because a missing value takes another path
// through the codec. Where a message has a request id it must be requestId, except in HostError,
// since RequestIdAndTypeOfEachCase compares with that constant.
std::vector<HostMessage> everyCase() {
    HostFileInfo photo{"photo.heic", "image/heic", 12, std::string(64, 'a')};
    // The delta's text holds quotes, a slash and a two-byte UTF-8 letter to exercise string
    // escaping, and the paired key holds control bytes that have to survive as base64.
    return {
        HostHello{1, otherId, "42"},
        HostWelcome{1, requestId, "Desk", {"text", "image"},
                    {{"m1", "m1.gguf", std::string(64, 'b'), 8192, true, "qwen"},
                     {"m2", "m2.gguf", "", 4096, false, std::nullopt}},
                    true},
        HostPaired{otherId, std::string(32, '\x07')},
        HostTextGenerate{requestId, otherId, "m1", sampleRequest()},
        HostTextCount{requestId, "m1", sampleRequest()},
        HostTextCounted{requestId, 1234},
        HostTextDelta{requestId, "Hello \"phone\" / \xC3\xA9"},
        HostTextDone{requestId, HostStopReason::length, 10, 4, 20, 1.5, 30.25, 2.0, 0},
        HostTextDone{requestId, HostStopReason::cancelled, 0, 0, 0, 0, 0, std::nullopt, 7},
        HostCancel{requestId},
        HostSessionDrop{otherId},
        HostLook{requestId, "m1", "What is this?", photo},
        HostJobStart{requestId, HostJobKind::videoGenerate,
                     JSONValue::object({{"prompt", "waves"}, {"seconds", 6.5}, {"hd", true}}),
                     {photo, photo},
                     HostJobSafety{"make waves", true},
                     sampleStoryboard()},
        HostJobStart{requestId, HostJobKind::imageEdit, JSONValue::null(), {}, HostJobSafety{}, std::nullopt},
        HostJobAttach{requestId},
        HostJobProgress{requestId, 0.5, 2, 3, "Drawing"},
        HostJobProgress{requestId, 1, std::nullopt, std::nullopt, std::nullopt},
        HostFileHeader{requestId, "out.png", "image/png", 99, std::string(64, 'c')},
        HostJobDone{requestId, false, "It failed."},
        HostJobDone{requestId, true, std::nullopt},
        HostError{HostErrorCode::modelMissing, "The model is missing.", requestId},
        HostError{HostErrorCode::badRequest, "Unreadable request."},
    };
}

TEST(HostMessageCodec, EveryCaseRoundTrips) {
    const auto messages = everyCase();
    std::set<std::size_t> casesSeen;
    for (const auto& message : messages) {
        SCOPED_TRACE(message.type());
        // The index names the alternative, so two samples of the same alternative count once in
        // the set.
        casesSeen.insert(message.payload.index());
        const std::string text = message.encode();
        const json object = json::parse(text);
        EXPECT_EQ(object["type"], message.type());
        // The text must be a single line without padding. No sample string contains a colon
        // followed by a space, so a hit in the second check can only come from formatting; keep it
        // so when adding samples.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find(": "), std::string::npos);
        EXPECT_EQ(HostMessage::decode(text), message);
    }
    // Fails when an alternative is added to the variant without a sample in everyCase().
    EXPECT_EQ(casesSeen.size(), std::variant_size_v<HostMessage::Payload>);
}

TEST(HostMessageCodec, WritesTheWireForms) {
    // Whole parsed objects are compared: key order does not matter, but a missing, renamed or
    // extra key fails.
    const json hello = json::parse(HostMessage(HostHello{1, requestId, "7"}).encode());
    EXPECT_EQ(hello, json::parse(R"({"type":"hello","protocol":1,"clientId":")" + std::string(requestIdText) +
                                 R"(","appBuild":"7"})"));

    // The bits 11111011 11111111 split into 62, 63 and 60, which are '+', '/' and '8' in the
    // standard base64 alphabet, then one '=' of padding. The URL-safe alphabet would give '-' and
    // '_' instead.
    const json paired = json::parse(HostMessage(HostPaired{requestId, "\xFB\xFF"}).encode());
    EXPECT_EQ(paired["key"], "+/8=");

    // There is no request id here, and the key must be left out, not written as null.
    const json error = json::parse(HostMessage(HostError{HostErrorCode::contextOverflow, "Too long."}).encode());
    EXPECT_EQ(error, json::parse(R"({"type":"error","code":"context_overflow","message":"Too long."})"));

    const json done =
        json::parse(HostMessage(HostTextDone{requestId, HostStopReason::eos, 1, 0, 2, 3, 4, std::nullopt, 5}).encode());
    EXPECT_FALSE(done.contains("firstTokenMs"));
    EXPECT_EQ(done["stopReason"], "eos");

    const json job = json::parse(
        HostMessage(HostJobStart{requestId, HostJobKind::imageGenerate, JSONValue::object(), {}, std::nullopt, std::nullopt})
            .encode());
    EXPECT_EQ(job["kind"], "image.generate");
    // An empty list of inputs is still written, unlike the absent safety and storyboard, because
    // decode refuses a job.start that has no inputs key.
    EXPECT_EQ(job["inputs"], json::array());
    EXPECT_FALSE(job.contains("safety"));
    EXPECT_FALSE(job.contains("storyboard"));
}

// JSON has no form for infinity or NaN, and nlohmann's dump() would write null in their place.
// encode() must therefore refuse them wherever they occur, and the cases go through a plain field,
// open parameters, a storyboard and generation settings.
TEST(HostMessageCodec, NonFiniteNumbersCannotBeWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    EXPECT_THROW(HostMessage(HostJobProgress{requestId, nan, {}, {}, {}}).encode(), HostEncodingError);
    // The infinity sits in an array inside an object, so a check of the top-level values alone
    // would miss it.
    EXPECT_THROW(HostMessage(HostJobStart{requestId, HostJobKind::imageGenerate,
                                          JSONValue::object({{"a", JSONValue::array({inf})}}), {}, {}, {}})
                     .encode(),
                 HostEncodingError);
    VideoStoryboard storyboard = sampleStoryboard();
    storyboard.segmentSeconds = inf;
    EXPECT_THROW(
        HostMessage(HostJobStart{requestId, HostJobKind::videoGenerate, JSONValue::object(), {}, {}, storyboard}).encode(),
        HostEncodingError);
    HostInferenceRequest request = sampleRequest();
    // A float infinity stays infinite when widened to double, so the narrower type needs the same
    // check.
    request.settings.temperature = std::numeric_limits<float>::infinity();
    EXPECT_THROW(HostMessage(HostTextCount{requestId, "m", request}).encode(), HostEncodingError);
}

// The exception to the test above: a timing that is not finite becomes 0, so it cannot keep the
// end of a reply from being sent.
TEST(HostMessageCodec, NonFiniteTimingsOfTheEndOfAReplyAreWrittenAsZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const HostMessage done(HostTextDone{requestId, HostStopReason::eos, 1, 0, 2, inf, std::nan(""), -inf, 5});
    const HostMessage read = HostMessage::decode(done.encode());
    // The first-token time was present as -inf, so it reads back as a present 0.0 and not as a
    // missing value.
    EXPECT_EQ(read, HostMessage(HostTextDone{requestId, HostStopReason::eos, 1, 0, 2, 0, 0, 0.0, 5}));
}

// Stands for a HostDecodingError. It holds nothing, so the table checks that a frame is refused
// but not which reason was given.
struct Unreadable {};
// Stands for a well-formed object whose type is not known. The id is there only if the frame had a
// readable one; a malformed, numeric or null id leaves it empty without making the frame
// unreadable.
struct UnknownType {
    std::string type;
    std::optional<UUID> requestId;
};
using Outcome = std::variant<Unreadable, UnknownType, HostMessage>;

// Turns decode's result or exception into a value, so that one table can hold all three outcomes.
// An exception of another type is not caught and fails the test.
Outcome outcomeOf(std::string_view text) {
    try {
        return HostMessage::decode(text);
    } catch (const HostDecodingError&) {
        return Unreadable{};
    } catch (const HostProtocolError& e) {
        // Unknown type is the only protocol error expected from decoding. A different one is
        // recorded as a failure, and the function still returns so the test can go on.
        EXPECT_EQ(e.errorCase(), HostProtocolError::Case::unknownType);
        return UnknownType{e.type(), e.requestId()};
    }
}

// Puts requestIdText in place of each $ID. The search restarts from the beginning every time and
// still ends, because the inserted id contains no marker.
std::string withId(std::string text) {
    const std::string marker = "$ID";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.replace(at, 3, requestIdText);
    return text;
}

// Arrays nested `levels` deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An array of `count` zeros.
std::string zeros(std::size_t count) {
    std::string text = "[";
    // The comma goes before every item but the first: a count of 3 gives [0,0,0], and 0 gives [].
    for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

// An array of `count` empty objects.
std::string emptyObjects(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
    return text + "]";
}

// Two type names are shared, and the presence of a key decides between the messages. A "hello"
// with hostId is a welcome, and a "text.count" with tokens is the answer, even beside a full
// request. A null value still counts as present, so it selects that message and then fails to
// decode; it does not fall back to the other one. Type names, error codes, stop reasons and job
// kinds must match in case.
TEST(HostMessageCodec, ReadsTheDiscriminatorsAndRefusesUnreadableFrames) {
    // Serialized from the same samples the expected messages use, so the rows stay in step when a
    // sample changes.
    const std::string request = json(sampleRequest()).dump();
    const std::string storyboard = json(sampleStoryboard()).dump();
    json brokenStoryboard = json(sampleStoryboard());
    // The target is 3 segments, so a beat ending at 4 runs past it. The JSON is well formed and
    // must be refused for its content.
    brokenStoryboard["beats"][0]["endSegment"] = 4;
    struct Case {
        const char* name;
        // A std::string and not a C string: two rows contain a NUL byte, which would otherwise cut
        // the text short and hide what follows it.
        std::string text;
        // The rows at the bounds count the envelope too. For depth, the message object is one
        // level, so nested(maximumDepth - 1) under a key just fits. For values, the object, the
        // type string and the array are three, so maximumValues - 3 elements just fit; keys are
        // not counted. An unknown type is still reported at the value limit, while one value more
        // makes the frame unreadable.
        Outcome expected;
    } cases[] = {
        {"hello", withId(R"({"type":"hello","protocol":1,"clientId":"$ID","appBuild":"1"})"),
         HostMessage(HostHello{1, requestId, "1"})},
        {"hello with a null hostId is a welcome", withId(R"({"type":"hello","protocol":1,"clientId":"$ID","appBuild":"1","hostId":null})"),
         Unreadable{}},
        {"protocolVersion is not the key",
         withId(R"({"type":"hello","protocolVersion":1,"clientId":"$ID","appBuild":"1"})"), Unreadable{}},
        {"capital H", withId(R"({"type":"Hello","protocol":1,"clientId":"$ID","appBuild":"1"})"), UnknownType{"Hello", std::nullopt}},
        {"unknown type with a lower-case id", R"({"type":"x.y","requestId":"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"})",
         UnknownType{"x.y", requestId}},
        {"unknown type with a malformed id", R"({"type":"x.y","requestId":"0a1b2c3d"})", UnknownType{"x.y", std::nullopt}},
        {"unknown type with a numeric id", R"({"type":"x.y","requestId":5})", UnknownType{"x.y", std::nullopt}},
        {"unknown type with a null id", R"({"type":"","requestId":null})", UnknownType{"", std::nullopt}},
        {"count request", withId(R"({"type":"text.count","requestId":"$ID","modelId":"m","request":)") + request + "}",
         HostMessage(HostTextCount{requestId, "m", sampleRequest()})},
        {"tokens make it the answer", withId(R"({"type":"text.count","requestId":"$ID","modelId":"m","tokens":3,"request":)") + request + "}",
         HostMessage(HostTextCounted{requestId, 3})},
        {"tokens 3.0", withId(R"({"type":"text.count","requestId":"$ID","tokens":3.0})"), HostMessage(HostTextCounted{requestId, 3})},
        {"tokens null", withId(R"({"type":"text.count","requestId":"$ID","modelId":"m","tokens":null,"request":)") + request + "}",
         Unreadable{}},
        {"tokens 1.5", withId(R"({"type":"text.count","requestId":"$ID","tokens":1.5})"), Unreadable{}},
        {"tokens as text", withId(R"({"type":"text.count","requestId":"$ID","tokens":"3"})"), Unreadable{}},
        {"error without request id", R"({"type":"error","code":"busy","message":"Stopped."})",
         HostMessage(HostError{HostErrorCode::busy, "Stopped."})},
        {"error code in another case", R"({"type":"error","code":"Busy","message":"Stopped."})", Unreadable{}},
        {"firstTokenMs null",
         withId(R"({"type":"text.done","requestId":"$ID","stopReason":"eos","promptTokens":1,"cachedTokens":0,"generatedTokens":2,"prefillMs":1,"decodeMs":2,"firstTokenMs":null,"loadMs":0})"),
         HostMessage(HostTextDone{requestId, HostStopReason::eos, 1, 0, 2, 1, 2, std::nullopt, 0})},
        {"stop reason outside the table",
         withId(R"({"type":"text.done","requestId":"$ID","stopReason":"EOS","promptTokens":1,"cachedTokens":0,"generatedTokens":2,"prefillMs":1,"decodeMs":2,"loadMs":0})"),
         Unreadable{}},
        {"job.start without safety and storyboard", withId(R"({"type":"job.start","requestId":"$ID","kind":"image.generate","params":{"n":1},"inputs":[]})"),
         HostMessage(HostJobStart{requestId, HostJobKind::imageGenerate, JSONValue::object({{"n", 1}}), {}, std::nullopt, std::nullopt})},
        {"job.start without inputs", withId(R"({"type":"job.start","requestId":"$ID","kind":"image.generate","params":{}})"), Unreadable{}},
        {"job.start with null params", withId(R"({"type":"job.start","requestId":"$ID","kind":"image.edit","params":null,"inputs":[]})"),
         HostMessage(HostJobStart{requestId, HostJobKind::imageEdit, JSONValue::null(), {}, std::nullopt, std::nullopt})},
        {"job.start without params", withId(R"({"type":"job.start","requestId":"$ID","kind":"image.generate","inputs":[]})"), Unreadable{}},
        {"job kind outside the table", withId(R"({"type":"job.start","requestId":"$ID","kind":"image.Generate","params":{},"inputs":[]})"), Unreadable{}},
        {"job.start with a storyboard", withId(R"({"type":"job.start","requestId":"$ID","kind":"video.generate","params":{},"inputs":[],"storyboard":)") + storyboard + "}",
         HostMessage(HostJobStart{requestId, HostJobKind::videoGenerate, JSONValue::object(), {}, std::nullopt, sampleStoryboard()})},
        {"job.start with a storyboard past its target", withId(R"({"type":"job.start","requestId":"$ID","kind":"video.generate","params":{},"inputs":[],"storyboard":)") + brokenStoryboard.dump() + "}",
         Unreadable{}},
        {"extra keys and another order", withId(R"({"zzz":[1,{"a":null}],"requestId":"$ID","type":"cancel","sessionId":5})"), HostMessage(HostCancel{requestId})},
        {"paired with a bad key", withId(R"({"type":"paired","clientId":"$ID","key":"AAAA="})"), Unreadable{}},
        {"cancel with a braced id", R"({"type":"cancel","requestId":"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"})", Unreadable{}},
        {"welcome with a bool as number", withId(R"({"type":"hello","protocol":1,"hostId":"$ID","hostName":"a","capabilities":[],"models":[],"busy":1})"), Unreadable{}},
        {"model status without format", withId(R"({"type":"hello","protocol":1,"hostId":"$ID","hostName":"a","capabilities":["text"],"models":[{"id":"m","filename":"f","sha256":"","contextSize":1,"ready":true}],"busy":false})"),
         HostMessage(HostWelcome{1, requestId, "a", {"text"}, {{"m", "f", "", 1, true, std::nullopt}}, false})},
        {"look with a negative photo size is still read", withId(R"({"type":"look","requestId":"$ID","modelId":"m","question":"q","image":{"name":"a","mime":"b","bytes":-1,"sha256":""}})"),
         HostMessage(HostLook{requestId, "m", "q", {"a", "b", -1, ""}})},
        {"not JSON", "hello", Unreadable{}},
        {"trailing bytes", R"({"type":"cancel"} x)", Unreadable{}},
        {"bytes after a NUL", withId(std::string(R"({"type":"cancel","requestId":"$ID"})") + std::string("\0x", 2)), Unreadable{}},
        {"a NUL after the value", withId(std::string(R"({"type":"cancel","requestId":"$ID"})") + std::string(1, '\0')), Unreadable{}},
        {"an array", R"([{"type":"cancel"}])", Unreadable{}},
        {"no type", R"({"requestId":1})", Unreadable{}},
        {"type not a string", R"({"type":1})", Unreadable{}},
        {"invalid UTF-8", "{\"type\":\"text.delta\",\"requestId\":\"0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3\",\"text\":\"\xC3\"}", Unreadable{}},
        {"deep params", withId(R"({"type":"job.start","requestId":"$ID","kind":"image.generate","inputs":[],"params":)") + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         Unreadable{}},
        {"an unknown key as deep as a message may go is ignored",
         withId(R"({"type":"job.attach","requestId":"$ID","x":)") + nested(HostMessage::maximumDepth - 1) + "}",
         HostMessage(HostJobAttach{requestId})},
        {"one level deeper is unreadable, even under an unknown key",
         withId(R"({"type":"job.attach","requestId":"$ID","x":)") + nested(HostMessage::maximumDepth) + "}",
         Unreadable{}},
        {"far deeper", withId(R"({"type":"job.attach","requestId":"$ID","x":)") + nested(100'000) + "}", Unreadable{}},
        {"as many values as a message may hold", R"({"type":"x.y","x":)" + zeros(HostMessage::maximumValues - 3) + "}",
         UnknownType{"x.y", std::nullopt}},
        {"one value more is unreadable", R"({"type":"x.y","x":)" + zeros(HostMessage::maximumValues - 2) + "}",
         Unreadable{}},
        // Each object's end must not cost a pass over the array that holds it.
        {"as many objects as a message may hold", R"({"type":"x.y","x":)" + emptyObjects(HostMessage::maximumValues - 3) + "}",
         UnknownType{"x.y", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = outcomeOf(c.text);
        // ASSERT and not EXPECT: the std::get calls below would throw if the outcome held another
        // alternative.
        ASSERT_EQ(outcome.index(), c.expected.index());
        // Unreadable and UnknownType define no equality, so the variants cannot be compared
        // directly. Each kind is checked on its own, and for Unreadable the index has already said
        // everything.
        if (const auto* message = std::get_if<HostMessage>(&c.expected)) {
            EXPECT_EQ(std::get<HostMessage>(outcome), *message);
        }
        if (const auto* unknown = std::get_if<UnknownType>(&c.expected)) {
            EXPECT_EQ(std::get<UnknownType>(outcome).type, unknown->type);
            EXPECT_EQ(std::get<UnknownType>(outcome).requestId, unknown->requestId);
        }
    }
}

// Message, request, tool list and tool are the four levels above the schema.
// HostMessage::maximumDepth must therefore exceed JSONValue::maximumDepth by at least 4, or a
// schema that is valid on its own could not be sent.
TEST(HostMessageCodec, ReadsATextRequestWhoseToolSchemaNestsAsDeepAsOpenValuesGo) {
    // The deepest legitimate nesting: a tool's parameter schema four levels down.
    std::string schema;
    // Opens maximumDepth - 1 objects, and the innermost {} adds the last level. With a depth of 3
    // the schema would be {"a":{"a":{}}}.
    for (std::size_t i = 1; i < JSONValue::maximumDepth; ++i) schema += R"({"a":)";
    schema += "{}" + std::string(JSONValue::maximumDepth - 1, '}');
    json request = json(sampleRequest());
    // A placeholder keeps the place in the dumped text, so the deep schema is inserted as text and
    // the test never has to build it as a tree.
    request["toolDefinitions"][0]["parameters"] = "SCHEMA";
    std::string text = withId(R"({"type":"text.count","requestId":"$ID","modelId":"m","request":)") + request.dump() + "}";
    // The 8 characters are the placeholder with its quotes. The quotes have to go too, or the
    // schema would be read as a string.
    text.replace(text.find("\"SCHEMA\""), 8, schema);
    const Outcome outcome = outcomeOf(text);
    ASSERT_TRUE(std::holds_alternative<HostMessage>(outcome));
    EXPECT_EQ(std::get<HostMessage>(outcome).get<HostTextCount>()->request.toolDefinitions.size(), 1u);
}

TEST(HostMessageCodec, NestingBeyondTheBoundIsRefusedBeforeItIsBuilt) {
    // Four million levels would need a parser stack of 32 MB before any tree: the parse
    // stops at the bound instead.
    const std::string deep = R"({"type":"x.y","x":)" + nested(4'000'000) + "}";
    // Reset only after the text is built: it is about 8 MB itself and would otherwise be the
    // largest allocation.
    moravel::testing::resetLargestAllocation();
    EXPECT_TRUE(std::holds_alternative<Unreadable>(outcomeOf(deep)));
    // 64 KiB is far below the size of the text, so this also fails if decoding copies the whole
    // input before it refuses it.
    EXPECT_LT(moravel::testing::largestAllocation(), std::size_t{64} << 10);
}

TEST(HostMessage, RequestIdAndTypeOfEachCase) {
    for (const auto& message : everyCase()) {
        SCOPED_TRACE(message.type());
        switch (message.messageCase()) {
            case HostMessage::Case::hello:
            case HostMessage::Case::welcome:
            case HostMessage::Case::paired:
            case HostMessage::Case::sessionDrop:
                // Some of these carry a client, host or other id, which must not be passed off as
                // a request id.
                EXPECT_EQ(message.requestId(), std::nullopt);
                break;
            case HostMessage::Case::error:
                // An error may or may not belong to a request. The samples hold one of each, so
                // the expected value comes from the message itself.
                EXPECT_EQ(message.requestId(), message.get<HostError>()->requestId);
                break;
            default:
                // A new alternative lands here and is expected to carry requestId. One without a
                // request id has to be added to the list above.
                EXPECT_EQ(message.requestId(), requestId);
        }
    }
    // The payloads are default-constructed, which shows that type() depends on the alternative and
    // not on its contents. The first two share their names with HostHello and HostTextCount.
    EXPECT_EQ(HostMessage(HostWelcome{}).type(), "hello");
    EXPECT_EQ(HostMessage(HostTextCounted{}).type(), "text.count");
    EXPECT_EQ(HostMessage(HostFileHeader{}).type(), "file");
}

// The strings are spelled out because they are part of the wire format: renaming an enumerator
// must not change them. The table is kept by hand, so a new code needs its own row.
TEST(HostError, RawCodesAreExact) {
    struct Case {
        HostErrorCode code;
        const char* raw;
    } cases[] = {
        {HostErrorCode::unsupported, "unsupported"},       {HostErrorCode::busy, "busy"},
        {HostErrorCode::modelMissing, "model_missing"},    {HostErrorCode::badRequest, "bad_request"},
        {HostErrorCode::internal, "internal"},             {HostErrorCode::contextOverflow, "context_overflow"},
        {HostErrorCode::reasoningBudget, "reasoning_budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.code), c.raw);
        EXPECT_EQ(parseHostErrorCode(c.raw), c.code);
    }
    // The enumerator's spelling is not a raw code; only model_missing is. An unknown code gives an
    // empty result, not a default.
    EXPECT_EQ(parseHostErrorCode("modelMissing"), std::nullopt);
}

}  // namespace
}  // namespace moravel::wire
