#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/inference_request.h"
#include "models/prompt_format.h"

namespace moravel::llm {

class LlamaModel;
class LlamaResources;

// One role and content pair as a chat template sees it.
struct ChatTemplateMessage {
    std::string role;
    std::string content;

    friend bool operator==(const ChatTemplateMessage&, const ChatTemplateMessage&) = default;
};

// The prompt dialects of the text service, handed down to the engine: the message list of a
// request, and the host's own Gemma renderer (messages, tools, add the generation prompt,
// the template holds the empty thought channel, thinking).
struct PromptDialects {
    std::function<std::vector<ChatTemplateMessage>(const assistant::InferenceRequest&, models::PromptFormat)>
        messages;
    std::function<std::string(const std::vector<ChatTemplateMessage>&,
                              const std::vector<assistant::ToolDefinition>&, bool, bool, bool)>
        renderGemma;
    // The request cut before its last user message (snapshot boundary of recurrent models);
    // unset: no such boundary.
    std::function<assistant::InferenceRequest(const assistant::InferenceRequest&)> beforeLastUserMessage;
    // The built-in persona's system text: static-prefix checkpoints under it ignore the tools.
    std::string builtInPersona;
};

struct RenderedPrompt {
    std::string text;
    bool suffixApplied = false;  // the empty thinking block was appended (or, gemma, the generation prompt)
};

// The request as prompt text for the loaded weights: gemma through the host's renderer,
// every other model through its own chat template followed by the thinking suffix.
RenderedPrompt renderPrompt(const assistant::InferenceRequest& request, const LlamaResources& resources,
                            bool addGenerationPrompt, const PromptDialects& dialects);

// The messages through the weights' chat template. Throws AssistantError: unavailable when the
// model has none or llama.cpp cannot apply it, contextOverflow past 1 MiB of messages.
std::string applyModelChatTemplate(const std::vector<ChatTemplateMessage>& messages, bool addGenerationPrompt,
                                   const LlamaModel& weights);

// llama_chat_apply_template over messages laid out in one buffer as zero-terminated role and
// content texts at the given offsets; measures, then fills a buffer of exactly that size.
std::string applyChatTemplateChecked(std::string_view buffer,
                                     std::span<const std::pair<std::size_t, std::size_t>> offsets,
                                     const char* chatTemplate, bool addGenerationPrompt);

}  // namespace moravel::llm
