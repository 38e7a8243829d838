#pragma once

#include <stdexcept>
#include <string>

namespace moravel::clip {

// A classifier folder that cannot be used: a missing or unreadable file, a configuration or
// tokenizer file that does not say what the model needs. Weight mismatches are nn::UpdateError,
// which names the key.
class ClipModelError : public std::runtime_error {
public:
    explicit ClipModelError(const std::string& what) : std::runtime_error("picture classifier: " + what) {}
};

}  // namespace moravel::clip
