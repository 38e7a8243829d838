/*
 * Flattens a request into the role and content pairs of a chat template, the system text first and
 * the turns after it in request order. User text and tool results are escaped on the way, and each
 * user turn gets a time line from internetDateTime. The two prefix helpers stand apart from that
 * path: one cuts a request back to an earlier state, the other measures how far two token lists
 * agree. No state is kept here between calls.
 */
#include "text/chat_template_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "llm/photo_prompt.h"
#include "text/gemma_text.h"
#include "text/tools_block.h"

namespace moravel::text {

using assistant::MessageRole;

namespace {

// Years 1 to 9999 in seconds since 1970: a date outside is written at the nearest end.
constexpr double earliestUnixSeconds = -62'135'596'800.0;
constexpr double latestUnixSeconds = 253'402'300'799.0;

}  // namespace

std::string internetDateTime(assistant::Date date) {
    // Rounds down rather than toward zero, so half a second before 1970 gives -1, not 0.
    double unix = std::floor(date.secondsSinceReferenceDate + assistant::Date::referenceDateUnixSeconds);
    // NaN compares false with both bounds and would pass through the clamp, so it is replaced by 0
    // first; converting it, or a value out of range, to an integer is undefined.
    unix = std::isnan(unix) ? 0 : std::clamp(unix, earliestUnixSeconds, latestUnixSeconds);
    const auto seconds = static_cast<std::time_t>(unix);
    std::tm local{};
    // The UTC fallback leaves a zero offset, so the text then ends in "Z".
    if (localtime_r(&seconds, &local) == nullptr) gmtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out(text);
    const long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    // The sign is printed apart from the digits: an offset of -12600 gives 3 hours and 30 minutes,
    // "-03:30".
    const long magnitude = std::labs(offset);
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return out + text;
}

std::vector<ChatTemplateMessage> chatTemplateMessages(const InferenceRequest& request, PromptFormat format) {
    std::vector<ChatTemplateMessage> list;
    // Two spare places: the system text and at most one turn block.
    list.reserve(request.messages.size() + 2);
    list.push_back({"system", request.system});
    const TurnBlock* block =
        format == PromptFormat::qwen && request.turnBlock ? &*request.turnBlock : nullptr;
    const std::string suffix = format == PromptFormat::gemma                             ? ""
                               : request.settings.mode == assistant::ReasoningMode::deep ? "\n/think"
                                                                                         : "\n/no_think";
    const auto count = static_cast<std::int64_t>(request.messages.size());
    for (std::int64_t i = 0; i < count; ++i) {
        // The index counts positions in request.messages, including system messages that are
        // skipped below.
        if (block && block->index == i) list.push_back({"system", block->text});
        const auto& message = request.messages[static_cast<std::size_t>(i)];
        switch (message.role) {
            case MessageRole::system:
                // Only request.system supplies the leading system text; system messages in the
                // list are dropped.
                break;
            case MessageRole::user:
                // Only the message text is escaped, so the time line and the reasoning switch
                // reach the template as written.
                list.push_back({"user", "[User message time: " + internetDateTime(message.createdAt) + "]\n" +
                                            escapeSpecialMarkers(llm::photoMessageText(message), format) +
                                            suffix});
                break;
            case MessageRole::assistant:
                list.push_back({"assistant",
                                assistantTemplateContent(message.content, format, request.toolDefinitions)});
                break;
            case MessageRole::tool: {
                // Escaped before wrapping, which leaves the tags added below intact.
                const std::string content = escapingAngleBrackets(message.content);
                if (format == PromptFormat::gemma) {
                    list.push_back({"tool", content});
                } else {
                    list.push_back({"user", "<tool_response>\n" + content + "\n</tool_response>"});
                }
                break;
            }
        }
    }
    // An index at or past the end matched nothing in the loop; this also covers an empty message
    // list.
    if (block && block->index >= count) list.push_back({"system", block->text});
    return list;
}

// Fields are copied one by one, so a field added to InferenceRequest keeps its default here until
// it is listed. For user, assistant, user, tool, keep is 2: a block at index 2 stays, one at 3
// goes. Without a user message the whole list is kept.
InferenceRequest beforeLastUserMessage(const InferenceRequest& request) {
    InferenceRequest copy;
    copy.system = request.system;
    copy.settings = request.settings;
    copy.toolDefinitions = request.toolDefinitions;
    copy.conversationID = request.conversationID;
    std::size_t keep = request.messages.size();
    for (std::size_t k = request.messages.size(); k > 0; --k) {
        if (request.messages[k - 1].role == MessageRole::user) {
            keep = k - 1;
            break;
        }
    }
    copy.messages.assign(request.messages.begin(),
                         request.messages.begin() + static_cast<std::ptrdiff_t>(keep));
    if (request.turnBlock && request.turnBlock->index <= static_cast<std::int64_t>(keep)) {
        copy.turnBlock = request.turnBlock;
    }
    return copy;
}

std::size_t commonTokenPrefixLength(std::span<const std::int32_t> cached,
                                    std::span<const std::int32_t> prompt, bool keepLast) {
    std::size_t limit = prompt.size();
    if (keepLast) {
        // Guards the unsigned decrement, which would wrap at zero.
        if (limit == 0) return 0;
        --limit;
    }
    limit = std::min(limit, cached.size());
    std::size_t length = 0;
    while (length < limit && cached[length] == prompt[length]) ++length;
    return length;
}

}  // namespace moravel::text
