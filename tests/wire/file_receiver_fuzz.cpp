// Drives a receiver with an announcement and chunks taken from the input. The announced size
// may be anything up to 2^63-1: the receiver must never allocate by it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/host_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moravel::wire;
    if (size < 9) return 0;
    std::int64_t announced = 0;
    std::memcpy(&announced, data, sizeof announced);
    const bool upperDigest = data[8] & 1;
    data += 9;
    size -= 9;

    HostFileReceiver receiver(HostFileInfo{"f", "application/octet-stream", announced,
                                           upperDigest ? std::string(64, 'A') : std::string(64, 'a')});
    // The rest is a sequence of chunks: one length byte (scaled) followed by that many bytes.
    while (size > 0) {
        const std::size_t wanted = data[0];
        ++data;
        --size;
        const std::size_t n = wanted < size ? wanted : size;
        const std::int64_t before = receiver.received();
        try {
            receiver.append(data, n);
        } catch (const HostProtocolError&) {
            if (receiver.received() != before) std::abort();
        }
        if (receiver.received() < 0 || receiver.received() > (announced < 0 ? 0 : announced)) std::abort();
        data += n;
        size -= n;
    }
    try {
        receiver.finish();
    } catch (const HostProtocolError&) {
    }
    return 0;
}
