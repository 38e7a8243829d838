/*
 * Turns the messages between phone and host into JSON text and back. HostMessage::decode parses
 * the text under limits on depth and value count, then decodeObject picks a record type from the
 * "type" key and that record's from_json reads the fields. HostMessage::encode goes the other way:
 * the payload's to_json fills an object, then the type text is added. A new message therefore
 * needs a to_json and from_json pair, a branch in decodeObject and a case in HostMessage::type,
 * with the same type text in both places.
 */
#include "wire/host_message.h"

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "wire/base64.h"
#include "wire/wire_json.h"

namespace moravel::wire {

using nlohmann::json;

namespace {

// The first row doubles as the fallback of textOf, so the order of the rows matters for a value
// that is not listed.
constexpr std::array<std::pair<HostStopReason, std::string_view>, 3> stopReasonTexts{{
    {HostStopReason::eos, "eos"},
    {HostStopReason::length, "length"},
    {HostStopReason::cancelled, "cancelled"},
}};

constexpr std::array<std::pair<HostJobKind, std::string_view>, 4> jobKindTexts{{
    {HostJobKind::imageGenerate, "image.generate"},
    {HostJobKind::imageEdit, "image.edit"},
    {HostJobKind::videoGenerate, "video.generate"},
    {HostJobKind::videoAnimate, "video.animate"},
}};

// Searches the rows in order. A value without a row, such as an integer cast to the enum, yields
// the text of the first row, so the table must not be empty.
template <typename Enum, std::size_t N>
std::string_view textOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [e, text] : table)
        if (e == value) return text;
    return table[0].second;
}

// The comparison is exact: "eos" finds a row, while "EOS" or "eos " gives nothing.
template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view raw) {
    for (const auto& [e, text] : table)
        if (text == raw) return e;
    return std::nullopt;
}

// The parse function is passed in, so the enums of this codec and HostErrorCode, whose table lives
// elsewhere, share one path. An unknown text becomes a decoding error that names the field but
// does not repeat the text.
template <typename Enum>
Enum readEnum(const json& value, std::string_view name, std::optional<Enum> (*parse)(std::string_view)) {
    const auto parsed = parse(wireString(value, name));
    if (!parsed) throw HostDecodingError(std::string(name) + " holds an unknown raw value");
    return *parsed;
}

// T must be default-constructible, and overload resolution on `record` picks the from_json to run.
// That works for the enums as well as for the structs, so both can be read as nested values.
template <typename T>
T readRecord(const json& value) {
    T record;
    from_json(value, record);
    return record;
}

// One bad element throws out of the loop, so a caller gets the complete list or none of it.
template <typename T>
std::vector<T> readList(const WireObject& object, std::string_view key) {
    std::vector<T> list;
    for (const auto& element : object.array(key)) list.push_back(readRecord<T>(element));
    return list;
}

std::vector<std::string> readStrings(const WireObject& object, std::string_view key) {
    std::vector<std::string> list;
    for (const auto& element : object.array(key)) list.push_back(wireString(element, key));
    return list;
}

// A timing that cannot be written goes out as 0, so that the phone still learns that its
// request ended.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

// The request id beside an unrecognised type, looked at leniently: anything but a
// well-formed UUID string gives none.
std::optional<UUID> lenientRequestId(const json& object) {
    const auto it = object.find(HostMessage::Discriminator::requestId);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return UUID::parse(it->get_ref<const std::string&>());
}

template <typename T>
HostMessage readPayload(const json& object) {
    return HostMessage(readRecord<T>(object));
}

// Two type texts each stand for two records, told apart by a key that one of them has: "hello"
// with `hostId` is a welcome, and "text.count" with `tokens` is the counted answer. The presence
// of the key decides, whatever its value: {"type":"text.count","tokens":null} is read as
// HostTextCounted and not as a count request.
HostMessage decodeObject(const json& object) {
    const auto typeIt = object.find(HostMessage::Discriminator::type);
    if (typeIt == object.end() || !typeIt->is_string())
        throw HostDecodingError("the message has no string \"type\"");
    const std::string& type = typeIt->get_ref<const std::string&>();

    if (type == "hello")
        return object.contains(HostMessage::Discriminator::hostId) ? readPayload<HostWelcome>(object)
                                                                    : readPayload<HostHello>(object);
    if (type == "paired") return readPayload<HostPaired>(object);
    if (type == "text.generate") return readPayload<HostTextGenerate>(object);
    if (type == "text.count")
        return object.contains(HostMessage::Discriminator::tokens) ? readPayload<HostTextCounted>(object)
                                                                    : readPayload<HostTextCount>(object);
    if (type == "text.delta") return readPayload<HostTextDelta>(object);
    if (type == "text.done") return readPayload<HostTextDone>(object);
    if (type == "cancel") return readPayload<HostCancel>(object);
    if (type == "session.drop") return readPayload<HostSessionDrop>(object);
    if (type == "look") return readPayload<HostLook>(object);
    if (type == "job.start") return readPayload<HostJobStart>(object);
    if (type == "job.attach") return readPayload<HostJobAttach>(object);
    if (type == "job.progress") return readPayload<HostJobProgress>(object);
    if (type == "file") return readPayload<HostFileHeader>(object);
    if (type == "job.done") return readPayload<HostJobDone>(object);
    if (type == "error") return readPayload<HostError>(object);
    // Reached when no branch above matched. The error carries the type text and, where one can be
    // read, the request id, so that an answer can still name the request.
    throw HostProtocolError::unknownType(type, lenientRequestId(object));
}

}  // namespace

std::string_view rawValue(HostStopReason reason) { return textOf(stopReasonTexts, reason); }
std::optional<HostStopReason> parseHostStopReason(std::string_view raw) { return valueOf(stopReasonTexts, raw); }
std::string_view rawValue(HostJobKind kind) { return textOf(jobKindTexts, kind); }
std::optional<HostJobKind> parseHostJobKind(std::string_view raw) { return valueOf(jobKindTexts, raw); }

// These overloads let the record functions below assign an enum straight to a key, as in
// j["stopReason"] = r.stopReason. Without them nlohmann would write the enum's integer value
// instead of its wire text.
void to_json(json& j, HostStopReason reason) { j = rawValue(reason); }
void from_json(const json& j, HostStopReason& reason) { reason = readEnum(j, "stopReason", parseHostStopReason); }
void to_json(json& j, HostJobKind kind) { j = rawValue(kind); }
void from_json(const json& j, HostJobKind& kind) { kind = readEnum(j, "kind", parseHostJobKind); }
void to_json(json& j, HostErrorCode code) { j = rawValue(code); }
void from_json(const json& j, HostErrorCode& code) { code = readEnum(j, "code", parseHostErrorCode); }

void to_json(json& j, const HostHello& r) {
    j = json::object();
    j["protocol"] = r.protocolVersion;
    j["clientId"] = wireJSON(r.clientId);
    j["appBuild"] = r.appBuild;
}

void from_json(const json& j, HostHello& r) {
    const WireObject o(j, "hello");
    // The record is complete before it is assigned, so a field that throws leaves `r` unchanged.
    // The other readers below keep the same rule. Braces also evaluate their entries from left to
    // right, so the first bad field in this order is the one reported.
    r = HostHello{o.int64("protocol"), o.uuid("clientId"), o.string("appBuild")};
}

void to_json(json& j, const HostModelStatus& r) {
    j = json::object();
    j["id"] = r.id;
    j["filename"] = r.filename;
    j["sha256"] = r.sha256;
    j["contextSize"] = r.contextSize;
    j["ready"] = r.ready;
    // An absent value leaves the key out instead of writing null. The optional fields of the other
    // records are written the same way.
    if (r.format) j["format"] = *r.format;
}

void from_json(const json& j, HostModelStatus& r) {
    const WireObject o(j, "model status");
    r = HostModelStatus{o.string("id"),          o.string("filename"), o.string("sha256"),
                        o.int64("contextSize"),  o.boolean("ready"),   o.optionalString("format")};
}

void to_json(json& j, const HostWelcome& r) {
    j = json::object();
    j["protocol"] = r.protocolVersion;
    j["hostId"] = wireJSON(r.hostId);
    j["hostName"] = r.hostName;
    j["capabilities"] = r.capabilities;
    j["models"] = listJSON(r.models);
    j["busy"] = r.busy;
}

void from_json(const json& j, HostWelcome& r) {
    const WireObject o(j, "welcome");
    // The entries are positional and must follow the member order of HostWelcome; moving a member
    // in the struct means moving its entry here.
    r = HostWelcome{o.int64("protocol"),
                    o.uuid("hostId"),
                    o.string("hostName"),
                    readStrings(o, "capabilities"),
                    readList<HostModelStatus>(o, "models"),
                    o.boolean("busy")};
}

void to_json(json& j, const HostPaired& r) {
    j = json::object();
    j["clientId"] = wireJSON(r.clientId);
    // JSON strings hold Unicode text, while a key can contain any byte, so it travels as Base64
    // and the reader below turns it back into bytes.
    j["key"] = base64Encode(r.key);
}

void from_json(const json& j, HostPaired& r) {
    const WireObject o(j, "paired");
    r = HostPaired{o.uuid("clientId"), o.base64("key")};
}

void to_json(json& j, const HostTextGenerate& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["sessionId"] = wireJSON(r.sessionId);
    j["modelId"] = r.modelId;
    // The inference request is nested under its own key, so its field names cannot collide with
    // those of the message around it.
    j["request"] = recordJSON(r.request);
}

void from_json(const json& j, HostTextGenerate& r) {
    const WireObject o(j, "text.generate");
    r = HostTextGenerate{o.uuid("requestId"), o.uuid("sessionId"), o.string("modelId"),
                         readRecord<HostInferenceRequest>(o.required("request"))};
}

// Shares its type text with HostTextCounted. It must not gain a `tokens` key, or decodeObject
// would take the request for the answer.
void to_json(json& j, const HostTextCount& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["modelId"] = r.modelId;
    j["request"] = recordJSON(r.request);
}

void from_json(const json& j, HostTextCount& r) {
    const WireObject o(j, "text.count");
    r = HostTextCount{o.uuid("requestId"), o.string("modelId"),
                      readRecord<HostInferenceRequest>(o.required("request"))};
}

void to_json(json& j, const HostTextCounted& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["tokens"] = r.tokens;
}

void from_json(const json& j, HostTextCounted& r) {
    // The label is the type text of the message, so an error from this record reads like one from
    // HostTextCount.
    const WireObject o(j, "text.count");
    r = HostTextCounted{o.uuid("requestId"), o.int64("tokens")};
}

void to_json(json& j, const HostTextDelta& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["text"] = r.text;
}

void from_json(const json& j, HostTextDelta& r) {
    const WireObject o(j, "text.delta");
    r = HostTextDelta{o.uuid("requestId"), o.string("text")};
}

void to_json(json& j, const HostTextDone& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["stopReason"] = r.stopReason;
    j["promptTokens"] = r.promptTokens;
    j["cachedTokens"] = r.cachedTokens;
    j["generatedTokens"] = r.generatedTokens;
    j["prefillMs"] = finiteOrZero(r.prefillMs);
    j["decodeMs"] = finiteOrZero(r.decodeMs);
    // Absent and 0 stay distinct: without a value the key is left out, while a value that is
    // present but not finite is written as 0.
    if (r.firstTokenMs) j["firstTokenMs"] = finiteOrZero(*r.firstTokenMs);
    j["loadMs"] = finiteOrZero(r.loadMs);
}

void from_json(const json& j, HostTextDone& r) {
    const WireObject o(j, "text.done");
    r = HostTextDone{o.uuid("requestId"),
                     readRecord<HostStopReason>(o.required("stopReason")),
                     o.int64("promptTokens"),
                     o.int64("cachedTokens"),
                     o.int64("generatedTokens"),
                     o.number("prefillMs"),
                     o.number("decodeMs"),
                     o.optionalNumber("firstTokenMs"),
                     o.number("loadMs")};
}

// A braced list whose one element is a pair starting with a string becomes an object with that
// single key, not an array.
void to_json(json& j, const HostCancel& r) { j = json{{"requestId", wireJSON(r.requestId)}}; }

// The temporary WireObject lives until the end of the full expression, long enough for the id to
// be read from it.
void from_json(const json& j, HostCancel& r) { r = HostCancel{WireObject(j, "cancel").uuid("requestId")}; }

void to_json(json& j, const HostSessionDrop& r) { j = json{{"sessionId", wireJSON(r.sessionId)}}; }

void from_json(const json& j, HostSessionDrop& r) {
    r = HostSessionDrop{WireObject(j, "session.drop").uuid("sessionId")};
}

void to_json(json& j, const HostLook& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["modelId"] = r.modelId;
    j["question"] = r.question;
    // The message carries the description of the image alone; the bytes travel apart from it, as
    // binary frames.
    j["image"] = recordJSON(r.image);
}

void from_json(const json& j, HostLook& r) {
    const WireObject o(j, "look");
    r = HostLook{o.uuid("requestId"), o.string("modelId"), o.string("question"),
                 readRecord<HostFileInfo>(o.required("image"))};
}

void to_json(json& j, const HostJobSafety& r) {
    j = json::object();
    // The instruction may be missing from the object, but the flag is written in either case, and
    // the reader below requires it through `boolean`.
    if (r.instruction) j["instruction"] = *r.instruction;
    j["startsFromPhoto"] = r.startsFromPhoto;
}

void from_json(const json& j, HostJobSafety& r) {
    const WireObject o(j, "safety");
    r = HostJobSafety{o.optionalString("instruction"), o.boolean("startsFromPhoto")};
}

void to_json(json& j, const HostJobStart& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["kind"] = r.kind;
    // Caught here although encode handles the same exception, because at this point the message
    // can still say that `params` was at fault.
    try {
        j["params"] = recordJSON(r.params);
    } catch (const assistant::JSONValueError& e) {
        throw HostEncodingError(std::string("params: ") + e.what());
    }
    j["inputs"] = listJSON(r.inputs);
    if (r.safety) j["safety"] = recordJSON(*r.safety);
    if (r.storyboard) j["storyboard"] = recordJSON(*r.storyboard);
}

void from_json(const json& j, HostJobStart& r) {
    const WireObject o(j, "job.start");
    // The fields are read one at a time because several need their own error handling or may be
    // absent. Filling a local record keeps `r` unchanged if a late one, such as the storyboard,
    // fails.
    HostJobStart read;
    read.requestId = o.uuid("requestId");
    read.kind = readRecord<HostJobKind>(o.required("kind"));
    try {
        // A JSON value of its own: the key must be there, and null is one of its values.
        const auto params = j.find("params");
        // Looked up directly in the JSON so that {"params":null} is accepted as a null value,
        // while an object without the key is refused.
        if (params == j.end()) throw HostDecodingError("job.start 'params': missing");
        read.params = params->get<assistant::JSONValue>();
    } catch (const assistant::JSONValueError& e) {
        throw HostDecodingError(std::string("params: ") + e.what());
    }
    read.inputs = readList<HostFileInfo>(o, "inputs");
    if (o.has("safety")) read.safety = readRecord<HostJobSafety>(o.required("safety"));
    if (o.has("storyboard")) {
        // HostMessage::decode has no handler for VideoStoryboardError, so it is translated here
        // into the error type that callers of decode get for a malformed message.
        try {
            read.storyboard = readRecord<VideoStoryboard>(o.required("storyboard"));
        } catch (const VideoStoryboardError& e) {
            throw HostDecodingError(std::string("storyboard: ") + e.what());
        }
    }
    r = std::move(read);
}

void to_json(json& j, const HostJobAttach& r) { j = json{{"requestId", wireJSON(r.requestId)}}; }

void from_json(const json& j, HostJobAttach& r) {
    r = HostJobAttach{WireObject(j, "job.attach").uuid("requestId")};
}

void to_json(json& j, const HostJobProgress& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["fraction"] = wireJSON(r.fraction);
    // Part number, part count and note are independent of one another; any combination of them may
    // be absent on either side.
    if (r.part) j["part"] = *r.part;
    if (r.parts) j["parts"] = *r.parts;
    if (r.note) j["note"] = *r.note;
}

void from_json(const json& j, HostJobProgress& r) {
    const WireObject o(j, "job.progress");
    r = HostJobProgress{o.uuid("requestId"), o.number("fraction"), o.optionalInt64("part"),
                        o.optionalInt64("parts"), o.optionalString("note")};
}

void to_json(json& j, const HostFileHeader& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["name"] = r.name;
    j["mime"] = r.mime;
    j["bytes"] = r.bytes;
    j["sha256"] = r.sha256;
}

void from_json(const json& j, HostFileHeader& r) {
    const WireObject o(j, "file");
    r = HostFileHeader{o.uuid("requestId"), o.string("name"), o.string("mime"), o.int64("bytes"),
                       o.string("sha256")};
}

void to_json(json& j, const HostJobDone& r) {
    j = json::object();
    j["requestId"] = wireJSON(r.requestId);
    j["ok"] = r.ok;
    // The error text is optional and is not tied to `ok` here: each is written and read for
    // itself.
    if (r.error) j["error"] = *r.error;
}

void from_json(const json& j, HostJobDone& r) {
    const WireObject o(j, "job.done");
    r = HostJobDone{o.uuid("requestId"), o.boolean("ok"), o.optionalString("error")};
}

void to_json(json& j, const HostError& r) {
    j = json::object();
    // An error that answers no particular request goes out without the key, and the reader below
    // gives it back as an empty optional.
    if (r.requestId) j["requestId"] = wireJSON(*r.requestId);
    j["code"] = r.code;
    j["message"] = r.message;
}

void from_json(const json& j, HostError& r) {
    const WireObject o(j, "error");
    // HostError has constructors, so this is a call and not a braced list: the arguments follow
    // the constructor's order of code, message, id, which differs from the member order. The
    // evaluation order of arguments is unspecified, so with two bad fields either may be reported.
    r = HostError(readRecord<HostErrorCode>(o.required("code")), o.string("message"), o.optionalUUID("requestId"));
}

std::string_view HostMessage::type() const {
    // Must agree with the texts in decodeObject. Both records of a shared text return the same
    // string: a welcome gives "hello", just as a hello does. Without a default branch, a compiler
    // can warn when a new case is not listed.
    switch (messageCase()) {
        case Case::hello:
        case Case::welcome:
            return "hello";
        case Case::paired:
            return "paired";
        case Case::textGenerate:
            return "text.generate";
        case Case::textCount:
        case Case::textCounted:
            return "text.count";
        case Case::textDelta:
            return "text.delta";
        case Case::textDone:
            return "text.done";
        case Case::cancel:
            return "cancel";
        case Case::sessionDrop:
            return "session.drop";
        case Case::look:
            return "look";
        case Case::jobStart:
            return "job.start";
        case Case::jobAttach:
            return "job.attach";
        case Case::jobProgress:
            return "job.progress";
        case Case::file:
            return "file";
        case Case::jobDone:
            return "job.done";
        case Case::error:
            return "error";
    }
    // Ends the path for a value that matches no case, which the language allows for an enum.
    return "error";
}

std::optional<UUID> HostMessage::requestId() const {
    return std::visit(
        [](const auto& record) -> std::optional<UUID> {
            using T = std::decay_t<decltype(record)>;
            // The listed records have no request id. Any other payload type must have a
            // `requestId` member, or this does not compile. HostError's member is itself optional
            // and is passed on as it is, so an error without an id gives none.
            if constexpr (std::is_same_v<T, HostHello> || std::is_same_v<T, HostWelcome> ||
                          std::is_same_v<T, HostPaired> || std::is_same_v<T, HostSessionDrop>)
                return std::nullopt;
            else
                return record.requestId;
        },
        payload);
}

namespace {

// nlohmann's document builder with the message bounds applied as each value arrives. (Its
// callback parser would do the same, but rescans the enclosing container at every object's
// end: a long array of small objects costs quadratic time.)
class BoundedDomParser {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // The second argument turns exceptions on: a syntax error is thrown as a json::exception,
    // which decode catches.
    explicit BoundedDomParser(json& result) : dom_(result, true) {}

    // The count is checked before the value is handed on, so the value that breaks the limit is
    // not added to the document.
    bool null() { return counted() && dom_.null(); }
    bool boolean(bool value) { return counted() && dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return counted() && dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return counted() && dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return counted() && dom_.number_float(value, text);
    }
    bool string(string_t& value) { return counted() && dom_.string(value); }
    bool binary(binary_t& value) { return counted() && dom_.binary(value); }
    bool start_object(std::size_t size) { return opened() && dom_.start_object(size); }
    // Keys are not counted themselves; the value that follows each key is. {"a":1,"b":2} counts as
    // three values: the object and two numbers.
    bool key(string_t& name) { return dom_.key(name); }
    bool end_object() {
        // Balances the increment in `opened`, so siblings do not add up: [[],[]] reaches a depth
        // of 2, not 3.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return opened() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    // Exactly `maximumValues` values pass and the next one throws. It throws instead of returning
    // false because decode ignores the result of sax_parse: a plain false would stop the parse and
    // leave a partly built document looking like a finished one.
    bool counted() {
        if (++values_ > HostMessage::maximumValues)
            throw HostDecodingError("the message holds more than " + std::to_string(HostMessage::maximumValues) +
                                    " values");
        return true;
    }
    // Tested before the increment, so `maximumDepth` nested containers are accepted and one more
    // throws. A container also counts as a value: [[1]] uses a depth of 2 and three values.
    bool opened() {
        if (depth_ >= HostMessage::maximumDepth)
            throw HostDecodingError("the message nests deeper than " + std::to_string(HostMessage::maximumDepth));
        ++depth_;
        return counted();
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

}  // namespace

HostMessage HostMessage::decode(std::string_view bytes) {
    // The parser takes a NUL byte for the end of the text; JSON text never holds a raw one.
    if (bytes.find('\0') != std::string_view::npos) throw HostDecodingError("not JSON: a NUL byte in the text");
    // The parser builds whatever it reads: the bounds are checked as each value comes, so a
    // message of nothing but brackets costs no more than a legitimate one.
    json object;
    try {
        // The reader holds a reference to `object` and builds the document in it, so `object` must
        // outlive the parse.
        BoundedDomParser reader(object);
        json::sax_parse(bytes.begin(), bytes.end(), &reader);
    } catch (const json::exception& e) {
        throw HostDecodingError(std::string("not JSON: ") + e.what());
    }
    // A bare number, string or array is valid JSON as well, and is refused here because the fields
    // are looked up by key.
    if (!object.is_object()) throw HostDecodingError("the message is not a JSON object");
    // A second block, because the text has parsed by now: a failure here concerns a field, so it
    // is reported without the "not JSON" prefix.
    try {
        return decodeObject(object);
    } catch (const json::exception& e) {
        throw HostDecodingError(e.what());
    } catch (const assistant::JSONValueError& e) {
        throw HostDecodingError(e.what());
    }
}

std::string HostMessage::encode() const {
    json object;
    try {
        // The payload's own type selects the to_json overload. Each of these overloads starts by
        // replacing `object`, which is why the type is set afterwards; set earlier, it would be
        // lost.
        std::visit([&](const auto& record) { to_json(object, record); }, payload);
    } catch (const assistant::JSONValueError& e) {
        throw HostEncodingError(e.what());
    }
    object["type"] = type();
    // Has to come before the dump, since nlohmann writes NaN and the infinities as null, which a
    // reader expecting a number would not get back as one.
    requireFiniteNumbers(object);
    // Text that is not valid UTF-8 is written with replacement characters rather than
    // dropping the whole message.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace moravel::wire
