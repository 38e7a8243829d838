/*
 * Renders a request into the text the model is fed. renderPrompt gets the message list from the
 * dialects, then branches on the format: gemma goes to the host's renderer, the rest through
 * applyModelChatTemplate and a thinking suffix. applyModelChatTemplate packs the messages into one
 * buffer, and applyChatTemplateChecked has llama.cpp render them in two passes.
 */
#include "llm/prompt_rendering.h"

#include <llama.h>

#include "assistant/assistant_error.h"
#include "llm/checkpoint_key.h"
#include "llm/llama_backend.h"
#include "models/gguf_probe.h"

namespace moravel::llm {

using assistant::AssistantError;

namespace {
constexpr std::size_t sizeLimit = 1'048'576;
// The doubled backslash matches a backslash followed by n, as spelled in the template source, not
// a line break.
constexpr std::string_view emptyThoughtChannel = "'<|channel>thought\\n<channel|>'";
}  // namespace

RenderedPrompt renderPrompt(const assistant::InferenceRequest& request, const LlamaResources& resources,
                            bool addGenerationPrompt, const PromptDialects& dialects) {
    const LlamaModel& weights = resources.weights();
    const auto messages = dialects.messages(request, weights.format());
    if (weights.format() == PromptFormat::gemma) {
        const bool emptyThought = weights.chatTemplate().find(emptyThoughtChannel) != std::string::npos;
        return {
            dialects.renderGemma(messages, request.toolDefinitions, addGenerationPrompt, emptyThought, false),
            addGenerationPrompt};
    }
    std::string text = applyModelChatTemplate(messages, addGenerationPrompt, weights);
    // The thinking suffix belongs behind an opened reply, so without a generation prompt there is
    // nothing to add.
    if (!addGenerationPrompt) return {std::move(text), false};
    const std::string_view suffix = thinkingSuffix(request.settings.mode, weights.chatTemplate());
    text += suffix;
    return {std::move(text), !suffix.empty()};
}

std::string applyModelChatTemplate(const std::vector<ChatTemplateMessage>& messages, bool addGenerationPrompt,
                                   const LlamaModel& weights) {
    const char* chatTemplate = llama_model_chat_template(weights.model(), nullptr);
    if (weights.chatTemplate().empty() || chatTemplate == nullptr)
        throw AssistantError::unavailable("This download can't be used for chat.");
    std::size_t total = 0;
    for (const ChatTemplateMessage& m : messages) {
        // The 2 counts both terminators: "user" with "Hi" takes 4 + 2 + 2 = 8 bytes. Checking
        // inside the loop stops before any text is copied.
        total += m.role.size() + m.content.size() + 2;
        if (total > sizeLimit) throw AssistantError::contextOverflow();
    }
    std::string buffer;
    buffer.reserve(total);
    // Offsets stay valid wherever the buffer lives; they become pointers only once it is complete.
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
    offsets.reserve(messages.size());
    for (const ChatTemplateMessage& m : messages) {
        const std::size_t role = buffer.size();
        buffer.append(m.role).push_back('\0');
        const std::size_t content = buffer.size();
        buffer.append(m.content).push_back('\0');
        offsets.emplace_back(role, content);
    }
    return applyChatTemplateChecked(buffer, offsets, chatTemplate, addGenerationPrompt);
}

std::string applyChatTemplateChecked(std::string_view buffer,
                                     std::span<const std::pair<std::size_t, std::size_t>> offsets,
                                     const char* chatTemplate, bool addGenerationPrompt) {
    std::vector<llama_chat_message> records;
    records.reserve(offsets.size());
    for (const auto& [role, content] : offsets)
        records.push_back({buffer.data() + role, buffer.data() + content});
    // With no output buffer this call only measures. llama.cpp answers a template it does not
    // support with a negative count, and zero means the messages rendered to nothing; both end as
    // unavailable.
    const int measured = llama_chat_apply_template(chatTemplate, records.data(), records.size(),
                                                   addGenerationPrompt, nullptr, 0);
    if (measured < 1 || static_cast<std::size_t>(measured) > sizeLimit)
        throw AssistantError::unavailable("This download can't be used for chat by this version of Moravel.");
    std::vector<char> out(static_cast<std::size_t>(measured) + 1, '\0');
    const int filled =
        llama_chat_apply_template(chatTemplate, records.data(), records.size(), addGenerationPrompt,
                                  out.data(), static_cast<std::int32_t>(out.size()));
    // The same input must render to the same length twice; otherwise the text could be cut short
    // or padded.
    if (filled != measured) throw AssistantError::modelLoadFailed();
    return models::utf8Repaired(
        {reinterpret_cast<const std::uint8_t*>(out.data()), static_cast<std::size_t>(measured)});
}

}  // namespace moravel::llm
