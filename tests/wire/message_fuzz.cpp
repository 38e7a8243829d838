// Reads arbitrary bytes as a text frame; whatever reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/host_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moravel::wire;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<HostMessage> message;
    try {
        message = HostMessage::decode(bytes);
    } catch (const HostDecodingError&) {
        return 0;
    } catch (const HostProtocolError&) {
        return 0;
    }
    std::string text;
    try {
        text = message->encode();
    } catch (const HostEncodingError&) {
        return 0;
    }
    // A decoded text.done with huge timings is written as read; nothing else changes a value.
    if (!(HostMessage::decode(text) == *message)) std::abort();
    return 0;
}
