#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/uuid.h"

namespace moravel::app {
struct PairedPhone;
}

namespace moravel::link {

// The identity a phone offers while it pairs with a code.
inline constexpr std::string_view pairingIdentity = "pair";
// HKDF salt label; the host UUID's 16 bytes follow it.
inline constexpr std::string_view pairingSaltLabel = "lumen-join-v3k8";
// HKDF info label. The phone application derives with the same three characters.
inline constexpr std::string_view pairingInfoLabel = "mvh";

inline constexpr std::size_t preSharedKeyLength = 32;

// The 32-byte key of identity "pair" for `code` (its UTF-8 bytes, all six digits) on the
// host `hostID`: HKDF-SHA256 with the salt label followed by the UUID bytes.
std::string pairingKey(std::string_view code, const UUID& hostID);

// A number drawn uniformly from 0...999,999 by the secure random source, without bias.
std::uint32_t drawPairingNumber();
// "%06d" of `number`.
std::string formatPairingCode(std::uint32_t number);
// A fresh six-digit pairing code.
std::string issuePairingCode();

// 32 bytes from the secure random source: a new phone's key.
std::string randomPreSharedKey();

// The pre-shared keys one listener offers: "pair" with the pairing key of the code, and each
// paired phone's upper-case UUID string with its stored key. Lookups are exact and
// case-sensitive.
class PreSharedKeyTable {
public:
    PreSharedKeyTable() = default;

    static PreSharedKeyTable make(std::string_view code, const UUID& hostID,
                                  const std::vector<app::PairedPhone>& phones);

    void add(std::string identity, std::string key);
    const std::string* keyFor(std::string_view identity) const;
    bool contains(std::string_view identity) const { return keyFor(identity) != nullptr; }
    std::size_t size() const { return keys_.size(); }

private:
    std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace moravel::link
