/*
 * Appends GGUF fields to a public byte vector in the order of the calls, each call returning the
 * writer so that they chain. Whole entries are composed from the smaller pieces. Nothing is
 * validated: the entry count given to head need not match what follows, which is how tests make
 * broken heads.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moravel::models::testing {

// Builds GGUF heads byte by byte, including the malformed ones that no real writer makes.
class GGUFWriter {
public:
    std::vector<std::uint8_t> bytes;

    GGUFWriter& raw(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    GGUFWriter& u32(std::uint32_t v) { return little(v, 4); }
    GGUFWriter& u64(std::uint64_t v) { return little(v, 8); }
    // A 64-bit length, then the text without a terminator: "ab" becomes 02, seven zero bytes, 61
    // 62.
    GGUFWriter& str(std::string_view text) { return u64(text.size()).raw(text); }
    GGUFWriter& head(std::uint32_t version, std::uint64_t entries) {
        // The zero is the tensor count, which GGUF places before the number of metadata entries.
        return raw("GGUF").u32(version).u64(0).u64(entries);
    }
    // One entry of type string.
    GGUFWriter& stringEntry(std::string_view key, std::string_view value) {
        return str(key).u32(8).str(value);
    }
    GGUFWriter& u32Entry(std::string_view key, std::uint32_t value) { return str(key).u32(4).u32(value); }
    GGUFWriter& architecture(std::string_view value) { return stringEntry("general.architecture", value); }

private:
    GGUFWriter& little(std::uint64_t v, int width) {
        // Low byte first whatever the byte order of the machine: u32(0x0102) appends 02 01 00 00.
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
};

}  // namespace moravel::models::testing
