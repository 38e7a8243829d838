#pragma once

#include <openssl/rand.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace moravel::platform {

// A 128-bit identifier. Its text is the hyphenated 8-4-4-4-12 hex form, written with
// upper-case digits and read in either case. Header-only, so that every library can hold ids.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random (version 4) id from OpenSSL's generator (link OpenSSL::Crypto to use it).
    static UUID random() {
        Bytes bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throw std::runtime_error("UUID::random: the random generator failed");
        bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
        return UUID(bytes);
    }

    // The id written in `text`, or nothing when it is not exactly 36 characters in the
    // hyphenated hex form (either case).
    static std::optional<UUID> parse(std::string_view text) {
        if (text.size() != 36) return std::nullopt;
        Bytes bytes{};
        std::size_t out = 0;
        for (std::size_t i = 0; i < 36;) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') return std::nullopt;
                ++i;
                continue;
            }
            const int high = hexDigit(text[i]);
            const int low = hexDigit(text[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
            i += 2;
        }
        return UUID(bytes);
    }

    // The 36-character text with upper-case hex digits.
    std::string uuidString() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        text.reserve(36);
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
            text.push_back(digits[bytes_[i] >> 4]);
            text.push_back(digits[bytes_[i] & 0x0F]);
        }
        return text;
    }

    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

private:
    static constexpr int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Bytes bytes_{};
};

}  // namespace moravel::platform

template <>
struct std::hash<moravel::platform::UUID> {
    std::size_t operator()(const moravel::platform::UUID& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes()) h = h * 131 + b;
        return h;
    }
};
