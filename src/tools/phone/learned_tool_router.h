#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A tool router over text embeddings, held by the phone's agent loop. Only its data exists
// on the host; no scoring runs here.
namespace moravel::tools {

// A text embedder of the phone.
class TextEmbedding {
public:
    virtual ~TextEmbedding() = default;
};

struct LearnedToolRouter {
    struct Weights {
        std::string embeddingSpace;
        std::int64_t dimension = 0;
        std::vector<std::string> labels;
        std::vector<float> matrix;
        std::vector<float> bias;
        float temperature = 0;
        float threshold = 0;
        std::int64_t topK = 0;

        // Every field equal; floats by exact comparison.
        friend bool operator==(const Weights&, const Weights&) = default;
    };

    Weights weights;
    std::shared_ptr<const TextEmbedding> embedding;
};

}  // namespace moravel::tools
