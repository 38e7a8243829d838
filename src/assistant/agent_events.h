#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "assistant/model_message.h"
#include "assistant/tool.h"

// The vocabulary of the assistant's agent loop. The loop itself runs on the phone; the
// host builds these as plain data, and uses only GenerationMetrics and InferenceEngine.
namespace moravel::tools {
struct LearnedToolRouter;
}

namespace moravel::assistant {

// The step of a video change that is in progress.
enum class VideoChangeStep { frame, video };

// What the assistant is doing while a turn runs.
struct AssistantActivity {
    struct Running {
        std::string what;
    };
    struct WaitingForConsent {
        std::string what;
    };
    struct ChangingVideo {
        VideoChangeStep step = VideoChangeStep::frame;
    };
    struct Thinking {};
    struct Assessing {};
    struct GettingReady {};
    struct RunningSeveral {};
    struct Summarizing {};
    struct CreatingImage {};
    struct LookingAtPhoto {};
    struct ReadingAttachment {};
    struct ReadingDocument {};

    std::variant<Running, WaitingForConsent, ChangingVideo, Thinking, Assessing, GettingReady, RunningSeveral,
                 Summarizing, CreatingImage, LookingAtPhoto, ReadingAttachment, ReadingDocument>
        value;

    // Same case with equal payloads; texts compare as Unicode text.
    friend bool operator==(const AssistantActivity& lhs, const AssistantActivity& rhs);
};

// The figures of one generation. No equality: it only travels from the engine to the text
// service.
struct GenerationMetrics {
    std::int64_t promptTokens = 0;
    std::int64_t reusedPromptTokens = 0;
    std::int64_t generatedTokens = 0;
    double prefillSeconds = 0;
    double generationSeconds = 0;
    std::optional<double> timeToFirstTokenSeconds;
    double modelLoadSeconds = 0;
    std::uint64_t peakResidentBytes = 0;
    std::optional<std::uint64_t> estimatedKVBytes;
    bool endedAtTokenLimit = false;
};

// JSON form with the field names as keys, written in field order; absent optionals write
// no key, and a missing or null optional reads as absent. Decoding throws JSONValueError.
void to_json(nlohmann::ordered_json& json, const GenerationMetrics& metrics);
void from_json(const nlohmann::json& json, GenerationMetrics& metrics);

// What an agent turn reports. No equality and no JSON form.
struct AgentEvent {
    struct Summary {
        std::string text;
        std::int64_t throughMessageCount = 0;  // the summary covers this many messages
    };
    struct DraftDiscarded {};

    enum class Kind {
        activity,
        assistantDelta,
        message,
        toolRequested,
        toolResult,
        summary,
        metrics,
        draftDiscarded
    };

    std::variant<AssistantActivity, std::string, ModelMessage, ValidatedToolCall, ToolResult, Summary,
                 GenerationMetrics, DraftDiscarded>
        value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
};

// A text engine. The host's language-model engine implements it; nothing on the host drives
// an engine through it.
class InferenceEngine {
public:
    virtual ~InferenceEngine() = default;
};

// A tool executor; only the phone implements one.
class ToolExecuting {
public:
    virtual ~ToolExecuting() = default;
};

// The agent loop's owner of its engine, tools and router; it runs on the phone, so on the
// host it is state only.
struct AgentCoordinator {
    std::shared_ptr<InferenceEngine> engine;
    std::shared_ptr<ToolExecuting> tools;
    bool running = false;
    std::shared_ptr<const tools::LearnedToolRouter> learnedRouter;  // optional
};

}  // namespace moravel::assistant
