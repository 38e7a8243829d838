// The engine's photo look: a chat model with a projector answers a question about a photo
// without disturbing the conversations it keeps.
#include <optional>

#include "assistant/assistant_error.h"
#include "llm/llm_engine.h"
#include "llm/photo_pass.h"
#include "llm/vision_model_asset.h"

namespace moravel::llm {

VisionLanguageModel::Output LLMEngine::describePhoto(const PictureBitmap& photo, std::string_view prompt,
                                                     const std::filesystem::path& projectorFile,
                                                     const runtime::CancellationFlag* task) {
    Lock lock(actor_);
    if (running_) throw assistant::AssistantError::busy();
    if (!resources_) throw assistant::AssistantError::modelMissing();
    if (photo.width <= 0 || photo.height <= 0 ||
        photo.rgb.size() != static_cast<std::size_t>(photo.width * photo.height * 3))
        throw assistant::AssistantError::unavailable("The photo could not be read.");
    if (task && task->isCancelled()) throw runtime::CancellationError();

    running_ = true;
    cancellation_->setCancelled(false);
    cancellation_->watch(task);
    // The pass leaves its tokens in sequence 0; no later reply may take them for its own.
    struct Finish {
        LLMEngine& engine;
        ~Finish() {
            engine.cancellation_->watch(nullptr);
            if (engine.resources_) engine.resources_->clearCache();
            engine.forgetPreparedPrompt();
            engine.finishRun();
        }
    } finish{*this};
    saveConversationCheckpoint();
    activeConversation_.reset();
    statistics_.conversationCheckpointRestored = false;
    resources_->clearCache();
    forgetPreparedPrompt();

    PhotoPassControl control;
    control.paused = [gate = pauseGate_] { return gate->isClosed(); };
    control.taskCancelled = [task] { return task != nullptr && task->isCancelled(); };
    // On the context's evaluation thread, like the replies' decoding.
    std::optional<VisionLanguageModel::Output> output;
    auto pass = [&] {
        output = llm::describePhoto(photo.rgb, photo.width, photo.height, prompt, projectorFile,
                                    VisionModelAsset::standard(), *resources_, dialects_, control);
    };
    resources_->onEvaluationThread(pass);
    return std::move(*output);
}

}  // namespace moravel::llm
