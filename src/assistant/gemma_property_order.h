#pragma once

#include <string>
#include <vector>

#include "assistant/json_value.h"

namespace moravel::assistant {

// Property names of a JSON-schema properties map, ascending by their lowercased forms
// (Unicode scalar order), names with equal lowercased forms ascending by the exact name.
// Gemma tool declarations, Gemma calls in the prompt and the Gemma call grammar all list
// properties in this order, so they must agree.
std::vector<std::string> gemmaPropertyOrder(const JSONValue::Object& properties);

}  // namespace moravel::assistant
