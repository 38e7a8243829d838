/*
 * Answers a question about one photo using the chat model that is already loaded. It loads the
 * projector for this call alone, renders the question and an image marker as a single user
 * message, and hands both to VisionRun, which generates the answer. Cancellation and pausing reach
 * the run through callbacks, and its step failures are translated into assistant errors. The
 * result carries the text, token counts and timings.
 */
#include "llm/photo_pass.h"

#include <llama.h>
#include <mtmd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <thread>

#include "assistant/assistant_error.h"
#include "llm/checkpoint_key.h"
#include "llm/llama_backend.h"
#include "llm/prompt_rendering.h"
#include "llm/vision_generation.h"
#include "runtime/cancellation.h"

namespace moravel::llm {

namespace {

using assistant::AssistantError;
using SteadyClock = std::chrono::steady_clock;

// This is searched for in the template's source, where the line break is written as a backslash
// and an n inside a quoted string, hence the doubled backslash.
constexpr std::string_view emptyThoughtChannel = "'<|channel>thought\\n<channel|>'";

// Lets unique_ptr free the projector on every way out, including the exceptions thrown below.
struct FreeProjector {
    void operator()(mtmd_context* p) const { mtmd_free(p); }
};

double secondsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Gemma prompts come from the dialect renderer, with the empty thought channel requested only if
// the model's template contains it. Other formats use the model's own template plus the suffix for
// fast reasoning.
std::string renderLook(const std::string& content, const LlamaResources& resources,
                       const PromptDialects& dialects) {
    const LlamaModel& weights = resources.weights();
    const std::vector<ChatTemplateMessage> messages{{"user", content}};
    if (weights.format() == PromptFormat::gemma) {
        const bool emptyThought = weights.chatTemplate().find(emptyThoughtChannel) != std::string::npos;
        return dialects.renderGemma(messages, {}, true, emptyThought, false);
    }
    std::string text = applyModelChatTemplate(messages, true, weights);
    text += thinkingSuffix(assistant::ReasoningMode::fast, weights.chatTemplate());
    return text;
}

}  // namespace

VisionLanguageModel::Output describePhoto(std::span<const std::uint8_t> pixels, std::int64_t width,
                                          std::int64_t height, std::string_view question,
                                          const std::filesystem::path& projectorFile,
                                          const VisionModelAsset& asset, LlamaResources& resources,
                                          const PromptDialects& dialects, const PhotoPassControl& control) {
    const auto start = SteadyClock::now();
    const auto cancelled = [&] {
        // The callback is optional, and calling an empty std::function throws, so it is tested
        // first.
        return resources.cancellation().cancelled() || (control.taskCancelled && control.taskCancelled());
    };
    const int threads = inferenceThreadCount(sysconf(_SC_NPROCESSORS_ONLN));

    mtmd_context_params params = mtmd_context_params_default();
    params.use_gpu = true;
    params.print_timings = false;
    params.warmup = false;
    params.n_threads = threads;
    // Zero or less keeps the library's default limit.
    if (asset.imageMaxTokens > 0) params.image_max_tokens = asset.imageMaxTokens;
    std::unique_ptr<mtmd_context, FreeProjector> projector(
        mtmd_init_from_file(projectorFile.c_str(), resources.weights().model(), params));
    if (!projector || !mtmd_support_vision(projector.get()))
        throw AssistantError::unavailable("Moravel could not get ready to look at the photo.");
    // Loading the projector does not consult the cancel test, so a request made meanwhile is
    // honoured here, before the prompt is built.
    if (cancelled()) throw runtime::CancellationError();
    const auto ready = SteadyClock::now();

    // The marker shows mtmd where the image belongs; here the picture comes before the question.
    std::string content = mtmd_default_marker();
    content.push_back('\n');
    content.append(question);
    const std::string rendered = renderLook(content, resources, dialects);

    const std::int64_t batch = resources.profile().batchSize;
    // The value is narrowed to 32 bits below, so 2,147,483,648 is refused here instead of wrapping
    // to a negative size.
    if (batch <= 0 || batch > INT32_MAX) throw AssistantError::decodeFailed(-1);
    VisionRun run;
    // A borrowed pointer: the unique_ptr above keeps ownership and outlives the run, as do the
    // objects its callbacks capture by reference.
    run.projector = projector.get();
    run.context = resources.context();
    run.vocab = resources.weights().vocab();
    run.contextSize = resources.profile().contextSize;
    run.batchSize = static_cast<std::int32_t>(batch);
    run.addSpecial = resources.weights().format() != PromptFormat::gemma;
    run.cancelled = cancelled;
    run.beforeStep = [&] {
        while (control.paused && control.paused()) {
            // Cancelling must also work during a pause, or the pass would sleep until the gate
            // opened. This exception is not a StepFailure, so it passes the handler below
            // unchanged.
            if (cancelled()) throw runtime::CancellationError();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    run.progress = control.progress;
    run.piece = [&](std::int32_t token, UTF8StreamDecoder& decoder, std::string& out) {
        resources.piece(token, decoder, out);
    };

    VisionRun::Answer answer;
    try {
        answer = run.generate(rendered, width, height, pixels, asset.maximumOutputTokens, asset, nullptr);
    } catch (const VisionRun::StepFailure& f) {
        using Step = VisionRun::StepFailure::Step;
        switch (f.step) {
            case Step::bitmap:
            case Step::tokenize:
                throw AssistantError::unavailable("The photo could not be read.");
            case Step::chunkList:
                throw AssistantError::modelLoadFailed();
            case Step::contextOverflow:
                throw AssistantError::contextOverflow();
            case Step::evaluate:
            case Step::sampler:
            case Step::decode:
                throw AssistantError::decodeFailed(f.code);
        }
        // Reached only for a step value that no case names; the original failure then goes on to
        // the caller.
        throw;
    }
    // The three spans share their edges. With start at 0 s, ready at 2, prompt done at 5 and end
    // at 9, they are 2, 3 and 4 seconds; rendering the prompt counts in the second.
    const auto end = SteadyClock::now();
    return {std::move(answer.text),
            answer.promptTokens,
            answer.generatedTokens,
            secondsBetween(start, ready),
            secondsBetween(ready, answer.promptDone),
            secondsBetween(answer.promptDone, end),
            answer.endedAtTokenLimit};
}

}  // namespace moravel::llm
