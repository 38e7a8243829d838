#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/llama_quiet.h"
#include "fixtures/tiny_gguf.h"
#include "llm/llama_backend.h"
#include "llm/prompt_rendering.h"
#include "support/temp_dir.h"

namespace moravel::llm::testing {

// A small context for the tiny models: 512 positions, an f16 cache (their heads of 16 are
// too narrow for q8_0 blocks) with flash attention.
inline InferenceProfile smallProfile() {
    InferenceProfile p = InferenceProfile::standard();
    p.contextSize = 512;
    p.kvCache = KVCacheType::f16;
    return p;
}

struct Loaded {
    std::shared_ptr<InferenceCancellation> cancellation = std::make_shared<InferenceCancellation>();
    std::shared_ptr<const LlamaModel> weights;
    std::unique_ptr<LlamaResources> resources;

    explicit Loaded(const std::filesystem::path& model, const InferenceProfile& profile = smallProfile()) {
        fixtures::quietLlamaLog();
        weights = LlamaModel::load(model, cancellation);
        try {
            resources = std::make_unique<LlamaResources>(weights, profile, cancellation);
        } catch (...) {
            for (const auto& line : fixtures::takeLlamaWarnings())
                std::fprintf(stderr, "llama: %s", line.c_str());
            throw;
        }
    }

    // Decodes the tokens in batch-sized runs; logits for the last.
    void feed(const std::vector<Token>& tokens) {
        const std::size_t step = static_cast<std::size_t>(resources->batchCapacity());
        for (std::size_t at = 0; at < tokens.size(); at += step) {
            const std::size_t n = std::min(step, tokens.size() - at);
            resources->decode(std::span(tokens).subspan(at, n), false, at + n == tokens.size());
        }
    }
};

// A test with a tiny Qwen2 model written to its own folder.
class TinyModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = dir_ / "tiny.gguf";
        fixtures::writeTinyQwen2(model_);
    }
    moravel::testing::TempDir dir_;
    std::filesystem::path model_;
};

// The ChatML message list: the system text, then each message's role and content.
inline PromptDialects chatmlDialects() {
    PromptDialects d;
    d.messages = [](const assistant::InferenceRequest& request, models::PromptFormat) {
        std::vector<ChatTemplateMessage> out;
        if (!request.system.empty()) out.push_back({"system", request.system});
        for (const auto& m : request.messages)
            out.push_back({std::string(assistant::rawValue(m.role)), m.content});
        return out;
    };
    d.renderGemma = [](auto&&...) -> std::string { throw std::logic_error("no gemma model here"); };
    return d;
}

}  // namespace moravel::llm::testing
