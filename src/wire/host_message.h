#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/json_value.h"
#include "wire/host_error.h"
#include "wire/host_file.h"
#include "wire/host_inference_request.h"
#include "wire/host_protocol_error.h"
#include "wire/uuid.h"
#include "wire/video_storyboard.h"
#include "wire/wire_errors.h"

namespace moravel::wire {

enum class HostStopReason { eos, length, cancelled };
std::string_view rawValue(HostStopReason reason);
std::optional<HostStopReason> parseHostStopReason(std::string_view raw);

enum class HostJobKind { imageGenerate, imageEdit, videoGenerate, videoAnimate };
std::string_view rawValue(HostJobKind kind);
std::optional<HostJobKind> parseHostJobKind(std::string_view raw);

// The protocol version both greetings carry.
inline constexpr std::int64_t hostProtocolVersion = 1;

// The phone's greeting.
struct HostHello {
    std::int64_t protocolVersion = hostProtocolVersion;  // key "protocol"
    UUID clientId;
    std::string appBuild;
    friend bool operator==(const HostHello&, const HostHello&) = default;
};

// One chat model in the welcome.
struct HostModelStatus {
    std::string id;
    std::string filename;
    std::string sha256;
    std::int64_t contextSize = 0;
    bool ready = false;
    std::optional<std::string> format;  // "gemma" or "qwen"
    friend bool operator==(const HostModelStatus&, const HostModelStatus&) = default;
};

// The Mac's greeting.
struct HostWelcome {
    std::int64_t protocolVersion = hostProtocolVersion;  // key "protocol"
    UUID hostId;
    std::string hostName;
    std::vector<std::string> capabilities;
    std::vector<HostModelStatus> models;
    bool busy = false;
    friend bool operator==(const HostWelcome&, const HostWelcome&) = default;
};

// The answer to a successful pairing.
struct HostPaired {
    UUID clientId;
    std::string key;  // 32 raw bytes; Base64 on the wire
    friend bool operator==(const HostPaired&, const HostPaired&) = default;
};

struct HostTextGenerate {
    UUID requestId;
    UUID sessionId;
    std::string modelId;
    HostInferenceRequest request;
    friend bool operator==(const HostTextGenerate&, const HostTextGenerate&) = default;
};

// Count the prompt tokens of a request.
struct HostTextCount {
    UUID requestId;
    std::string modelId;
    HostInferenceRequest request;
    friend bool operator==(const HostTextCount&, const HostTextCount&) = default;
};

struct HostTextCounted {
    UUID requestId;
    std::int64_t tokens = 0;
    friend bool operator==(const HostTextCounted&, const HostTextCounted&) = default;
};

struct HostTextDelta {
    UUID requestId;
    std::string text;
    friend bool operator==(const HostTextDelta&, const HostTextDelta&) = default;
};

// The end of a text reply. Times in milliseconds.
struct HostTextDone {
    UUID requestId;
    HostStopReason stopReason = HostStopReason::eos;
    std::int64_t promptTokens = 0;
    std::int64_t cachedTokens = 0;
    std::int64_t generatedTokens = 0;
    double prefillMs = 0;
    double decodeMs = 0;
    std::optional<double> firstTokenMs;
    double loadMs = 0;
    // The answer to a request that was cancelled: no counts or timings.
    static HostTextDone cancelled(const UUID& id) {
        HostTextDone done;
        done.requestId = id;
        done.stopReason = HostStopReason::cancelled;
        return done;
    }
    friend bool operator==(const HostTextDone&, const HostTextDone&) = default;
};

struct HostCancel {
    UUID requestId;
    friend bool operator==(const HostCancel&, const HostCancel&) = default;
};

struct HostSessionDrop {
    UUID sessionId;
    friend bool operator==(const HostSessionDrop&, const HostSessionDrop&) = default;
};

// A question about a photo whose bytes follow in binary frames.
struct HostLook {
    UUID requestId;
    std::string modelId;
    std::string question;
    HostFileInfo image;
    friend bool operator==(const HostLook&, const HostLook&) = default;
};

// Context for the picture-safety screening of a job.
struct HostJobSafety {
    std::optional<std::string> instruction;
    bool startsFromPhoto = false;
    friend bool operator==(const HostJobSafety&, const HostJobSafety&) = default;
};

// Start a media job; the input files' bytes follow in list order.
struct HostJobStart {
    UUID requestId;  // also the job's id
    HostJobKind kind = HostJobKind::imageGenerate;
    assistant::JSONValue params;
    std::vector<HostFileInfo> inputs;
    std::optional<HostJobSafety> safety;
    std::optional<VideoStoryboard> storyboard;
    friend bool operator==(const HostJobStart&, const HostJobStart&) = default;
};

struct HostJobAttach {
    UUID requestId;
    friend bool operator==(const HostJobAttach&, const HostJobAttach&) = default;
};

struct HostJobProgress {
    UUID requestId;
    double fraction = 0;
    std::optional<std::int64_t> part;
    std::optional<std::int64_t> parts;
    std::optional<std::string> note;
    friend bool operator==(const HostJobProgress&, const HostJobProgress&) = default;
};

struct HostJobDone {
    UUID requestId;
    bool ok = false;
    std::optional<std::string> error;
    friend bool operator==(const HostJobDone&, const HostJobDone&) = default;
};

// One message of the phone link: one flat JSON object in one text frame.
class HostMessage {
public:
    // The cases in the order of the type; the index of `payload` is the case.
    using Payload = std::variant<HostHello, HostWelcome, HostPaired, HostTextGenerate, HostTextCount,
                                 HostTextCounted, HostTextDelta, HostTextDone, HostCancel, HostSessionDrop,
                                 HostLook, HostJobStart, HostJobAttach, HostJobProgress, HostFileHeader,
                                 HostJobDone, HostError>;
    enum class Case {
        hello,
        welcome,
        paired,
        textGenerate,
        textCount,
        textCounted,
        textDelta,
        textDone,
        cancel,
        sessionDrop,
        look,
        jobStart,
        jobAttach,
        jobProgress,
        file,
        jobDone,
        error,
    };

    // The deepest nesting of arrays and objects a message may have: an open value (a tool's
    // parameter schema) starts four levels down and may nest as deep as open values do.
    static constexpr std::size_t maximumDepth = assistant::JSONValue::maximumDepth + 4;
    // The most values (arrays, objects and scalars) a message may hold: the parsed tree costs
    // tens of bytes a value, so this bounds it whatever the text is made of.
    static constexpr std::size_t maximumValues = std::size_t{1} << 20;

    // The top-level keys read before a payload is chosen.
    struct Discriminator {
        static constexpr std::string_view type = "type";
        static constexpr std::string_view hostId = "hostId";
        static constexpr std::string_view tokens = "tokens";
        static constexpr std::string_view requestId = "requestId";
    };

    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, HostMessage> && std::is_constructible_v<Payload, T>)
    HostMessage(T record) : payload(std::move(record)) {}

    Payload payload;

    Case messageCase() const { return static_cast<Case>(payload.index()); }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&payload);
    }

    // The "type" string ("hello" for both greetings, "text.count" for both count cases).
    std::string_view type() const;
    // The request the message refers to, or nothing.
    std::optional<UUID> requestId() const;

    // Reads the bytes of one text frame. Throws HostProtocolError::unknownType (with the
    // request id found beside the type, if well formed) or HostDecodingError; nesting deeper
    // than maximumDepth or more than maximumValues values are refused while parsing, before
    // the rest is built.
    static HostMessage decode(std::string_view bytes);
    // The compact UTF-8 JSON text of the message. Throws HostEncodingError when a floating
    // value anywhere in it is not finite; nothing is produced then. Exception: the timings of
    // a "text.done" that are not finite are written as 0, so that the end of a reply always
    // reaches the phone.
    std::string encode() const;

    friend bool operator==(const HostMessage&, const HostMessage&) = default;
};

// The JSON form of each payload record and enumeration on its own (the keys beside "type");
// the same form wherever the records are stored. Readers throw HostDecodingError; writers throw
// HostEncodingError for a non-finite number.
void to_json(nlohmann::json& json, HostStopReason reason);
void from_json(const nlohmann::json& json, HostStopReason& reason);
void to_json(nlohmann::json& json, HostJobKind kind);
void from_json(const nlohmann::json& json, HostJobKind& kind);
void to_json(nlohmann::json& json, HostErrorCode code);
void from_json(const nlohmann::json& json, HostErrorCode& code);
void to_json(nlohmann::json& json, const HostHello& record);
void from_json(const nlohmann::json& json, HostHello& record);
void to_json(nlohmann::json& json, const HostModelStatus& record);
void from_json(const nlohmann::json& json, HostModelStatus& record);
void to_json(nlohmann::json& json, const HostWelcome& record);
void from_json(const nlohmann::json& json, HostWelcome& record);
void to_json(nlohmann::json& json, const HostPaired& record);
void from_json(const nlohmann::json& json, HostPaired& record);
void to_json(nlohmann::json& json, const HostTextGenerate& record);
void from_json(const nlohmann::json& json, HostTextGenerate& record);
void to_json(nlohmann::json& json, const HostTextCount& record);
void from_json(const nlohmann::json& json, HostTextCount& record);
void to_json(nlohmann::json& json, const HostTextCounted& record);
void from_json(const nlohmann::json& json, HostTextCounted& record);
void to_json(nlohmann::json& json, const HostTextDelta& record);
void from_json(const nlohmann::json& json, HostTextDelta& record);
void to_json(nlohmann::json& json, const HostTextDone& record);
void from_json(const nlohmann::json& json, HostTextDone& record);
void to_json(nlohmann::json& json, const HostCancel& record);
void from_json(const nlohmann::json& json, HostCancel& record);
void to_json(nlohmann::json& json, const HostSessionDrop& record);
void from_json(const nlohmann::json& json, HostSessionDrop& record);
void to_json(nlohmann::json& json, const HostLook& record);
void from_json(const nlohmann::json& json, HostLook& record);
void to_json(nlohmann::json& json, const HostJobSafety& record);
void from_json(const nlohmann::json& json, HostJobSafety& record);
void to_json(nlohmann::json& json, const HostJobStart& record);
void from_json(const nlohmann::json& json, HostJobStart& record);
void to_json(nlohmann::json& json, const HostJobAttach& record);
void from_json(const nlohmann::json& json, HostJobAttach& record);
void to_json(nlohmann::json& json, const HostJobProgress& record);
void from_json(const nlohmann::json& json, HostJobProgress& record);
void to_json(nlohmann::json& json, const HostFileHeader& record);
void from_json(const nlohmann::json& json, HostFileHeader& record);
void to_json(nlohmann::json& json, const HostJobDone& record);
void from_json(const nlohmann::json& json, HostJobDone& record);
void to_json(nlohmann::json& json, const HostError& record);
void from_json(const nlohmann::json& json, HostError& record);

}  // namespace moravel::wire
