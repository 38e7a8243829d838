/*
 * Turns the parsed JSON of a config.json into a ClipConfiguration that starts from the struct's
 * defaults, so a value replaces a default only once it has passed its check. Decoding picks the
 * two tower sections out of the root, reads both through the same helpers, then takes the
 * remaining sizes from whichever object holds them. Divisibility is tested after the reads, and
 * the first bad value ends the decoding with a ClipModelError.
 */
#include "clip/clip_configuration.h"

#include <nlohmann/json.hpp>
#include <string>

#include "clip/clip_error.h"

namespace moravel::clip {
namespace {

using nlohmann::json;

// An explicit null counts as absent, so both leave the default standing. The pointer refers into
// `object` and is good only while that lives.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

void readInteger(const json& object, const char* key, int& value) {
    const json* found = member(object, key);
    if (found == nullptr) return;
    // The range is tested on the wide value before narrowing, so 3000000000 is refused instead of
    // wrapping in an int. Refusing zero also keeps the later remainders from dividing by zero.
    if (!found->is_number_integer() || found->get<long long>() <= 0 || found->get<long long>() > 1'000'000)
        throw ClipModelError(std::string("config.json: \"") + key + "\" must be a positive integer");
    value = found->get<int>();
}

void readFloat(const json& object, const char* key, float& value) {
    const json* found = member(object, key);
    if (found == nullptr) return;
    if (!found->is_number() || !(found->get<double>() > 0))
        throw ClipModelError(std::string("config.json: \"") + key + "\" must be a positive number");
    value = found->get<float>();
}

void readTower(const json& object, ClipConfiguration::Tower& tower, const char* name) {
    readInteger(object, "hidden_size", tower.width);
    readInteger(object, "num_hidden_layers", tower.layers);
    readInteger(object, "num_attention_heads", tower.heads);
    readInteger(object, "intermediate_size", tower.mlp);
    readFloat(object, "layer_norm_eps", tower.eps);
    // A missing activation passes, since quick GELU is what the MLP applies anyway.
    if (const json* act = member(object, "hidden_act"); act != nullptr && *act != "quick_gelu")
        throw ClipModelError(std::string("config.json: the ") + name +
                             " tower's activation must be quick_gelu");
    // Tested after both reads because a file may give just one of the two: a text hidden_size of
    // 500 with the default 8 heads leaves 4 over and is refused.
    if (tower.width % tower.heads != 0)
        throw ClipModelError(std::string("config.json: the ") + name +
                             " tower's heads do not divide its width");
}

// An absent section reads as an empty object, which leaves its defaults in place; it is static so
// that the returned reference outlives the call.
const json& section(const json& root, const char* key) {
    static const json empty = json::object();
    const json* found = member(root, key);
    if (found == nullptr) return empty;
    if (!found->is_object())
        throw ClipModelError(std::string("config.json: \"") + key + "\" must be an object");
    return *found;
}

}  // namespace

ClipConfiguration ClipConfiguration::decode(const json& root) {
    if (!root.is_object()) throw ClipModelError("config.json is not an object");
    ClipConfiguration c;
    const json& text = section(root, "text_config");
    const json& vision = section(root, "vision_config");
    readTower(text, c.text, "text");
    readTower(vision, c.vision, "vision");
    readInteger(text, "vocab_size", c.vocabulary);
    readInteger(text, "max_position_embeddings", c.context);
    readInteger(vision, "image_size", c.imageSize);
    readInteger(vision, "patch_size", c.patchSize);
    readInteger(root, "projection_dim", c.projection);
    if (c.imageSize % c.patchSize != 0)
        throw ClipModelError("config.json: the patch size does not divide the image");
    return c;
}

}  // namespace moravel::clip
