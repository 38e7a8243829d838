/*
 * Converts an inference request and its optional turn block to and from JSON. The message codec
 * calls these functions for the nested `request` object, and the elements of the lists go through
 * the conversions of the assistant types.
 */
#include "wire/host_inference_request.h"

#include <nlohmann/json.hpp>

#include "assistant/json_value.h"
#include "wire/wire_json.h"

namespace moravel::wire {

using nlohmann::json;

void to_json(json& j, const HostInferenceRequest::Block& block) {
    j = json::object();
    j["text"] = block.text;
    j["index"] = block.index;
}

void from_json(const json& j, HostInferenceRequest::Block& block) {
    const WireObject o(j, "turnBlock");
    block = HostInferenceRequest::Block{o.string("text"), o.int64("index")};
}

void to_json(json& j, const HostInferenceRequest& request) {
    j = json::object();
    j["system"] = request.system;
    j["messages"] = listJSON(request.messages);
    j["settings"] = recordJSON(request.settings);
    j["toolDefinitions"] = listJSON(request.toolDefinitions);
    if (request.turnBlock) j["turnBlock"] = recordJSON(*request.turnBlock);
}

void from_json(const json& j, HostInferenceRequest& request) {
    const WireObject o(j, "request");
    // Read into a local record and moved out at the end, so a field that fails leaves `request` as
    // it was.
    HostInferenceRequest read;
    read.system = o.string("system");
    try {
        for (const auto& element : o.array("messages")) read.messages.push_back(element.get<assistant::ModelMessage>());
        read.settings = o.required("settings").get<assistant::GenerationSettings>();
        for (const auto& element : o.array("toolDefinitions"))
            read.toolDefinitions.push_back(element.get<assistant::ToolDefinition>());
    } catch (const assistant::JSONValueError& e) {
        // A JSONValueError from the assistant types becomes a HostDecodingError here, with a
        // prefix that tells which part of the message was wrong.
        throw HostDecodingError(std::string("request: ") + e.what());
    }
    if (o.has("turnBlock")) {
        HostInferenceRequest::Block block;
        from_json(o.required("turnBlock"), block);
        read.turnBlock = std::move(block);
    }
    request = std::move(read);
}

}  // namespace moravel::wire
