#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/agent_events.h"
#include "assistant/json_value.h"
#include "assistant/tool.h"
#include "tools/picture_arguments.h"
#include "link/uuid.h"

namespace moravel::tools {

// "video.animate": a short looping camera move over a picture.
struct LivingPhotoRequest {
    LivingPhotoSource source = LivingPhotoSource::latest;
    LivingPhotoMotion motion = LivingPhotoMotion::orbit;
    std::int64_t seconds = 3;  // 2 to 4
    friend bool operator==(const LivingPhotoRequest&, const LivingPhotoRequest&) = default;
};

// "video.generate".
struct VideoGenerationRequest {
    std::optional<std::string> prompt;
    std::optional<LivingPhotoSource> picture;  // none: start from the description
    std::int64_t seconds = 2;                  // 2 to 600
    ImageAspect aspect = ImageAspect::landscape;
    bool extendsLatest = false;
    friend bool operator==(const VideoGenerationRequest&, const VideoGenerationRequest&) = default;

    static VideoGenerationRequest init(const assistant::JSONValue::Object& arguments);
};

// "video.edit".
struct VideoEditRequest {
    std::string instruction;
    std::optional<link::UUID> video;  // none: the newest video
    friend bool operator==(const VideoEditRequest&, const VideoEditRequest&) = default;

    static VideoEditRequest init(const assistant::JSONValue::Object& arguments);
};

// The arguments of a video tool call. Failures are AssistantError: unknownTool for another
// name, invalidArguments with the argument's message otherwise.
struct VideoArguments {
    std::variant<LivingPhotoRequest, VideoGenerationRequest, VideoEditRequest>
        value;  // animate, generate, edit
    friend bool operator==(const VideoArguments&, const VideoArguments&) = default;

    static VideoArguments init(const assistant::ToolCall& call);
};

// The steps in which the phone shows a video change; the assistant's activity carries them.
struct VideoChange {
    using Step = assistant::VideoChangeStep;
};

// "video.animate", "video.generate", "video.edit", built once.
const std::vector<assistant::ToolDefinition>& videoToolDefinitions();

// Hands videoToolDefinitions to the tool catalog; call at start-up before the catalog is read.
void provideVideoToolFamily();

}  // namespace moravel::tools
