#include "lance/lance_error.h"

namespace moravel::lance {

LanceError::LanceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    switch (kind) {
        case Kind::missingFile:
            description_ = "Missing model file " + text_ + ".";
            break;
        case Kind::badWeights:
            description_ = "Unusable model weights: " + text_ + ".";
            break;
        case Kind::unsupported:
            description_ = "Unsupported request: " + text_ + ".";
            break;
    }
}

}  // namespace moravel::lance
