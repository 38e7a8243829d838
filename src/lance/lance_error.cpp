/*
 * Composes the message once, at construction, so what() can return a pointer into the stored
 * string; text_ is read because text was moved from.
 */
#include "lance/lance_error.h"

namespace moravel::lance {

LanceError::LanceError(Code code, std::string text) : code_(code), text_(std::move(text)) {
    switch (code_) {
        case Code::missingFile: description_ = "Missing model file " + text_ + "."; break;
        case Code::badWeights: description_ = "Unusable model weights: " + text_ + "."; break;
        case Code::unsupported: description_ = "Unsupported request: " + text_ + "."; break;
    }
}

}  // namespace moravel::lance
