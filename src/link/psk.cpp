/*
 * Makes the pre-shared keys of the link and looks them up by identity. A pairing code is drawn at
 * random, formatted to six digits and turned by HKDF into the key of the pairing identity, while a
 * paired phone brings its stored key. PreSharedKeyTable::make puts both kinds into one table.
 */
#include "link/psk.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "app/paired_phone.h"

namespace moravel::link {
namespace {

// Throws on failure, so that no caller goes on with the zeros its buffer started with.
void requireRandom(unsigned char* bytes, std::size_t count, const char* operation) {
    if (RAND_bytes(bytes, static_cast<int>(count)) != 1)
        throw std::runtime_error(std::string(operation) + ": the random generator failed");
}

}  // namespace

std::string pairingKey(std::string_view code, const UUID& hostID) {
    std::string salt(pairingSaltLabel);
    salt.append(reinterpret_cast<const char*>(hostID.bytes().data()), hostID.bytes().size());

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
    std::string key(preSharedKeyLength, '\0');
    // The room in key going in, the number of bytes written coming back.
    std::size_t length = key.size();
    const auto* saltBytes = reinterpret_cast<const unsigned char*>(salt.data());
    const auto* codeBytes = reinterpret_cast<const unsigned char*>(code.data());
    const auto* infoBytes = reinterpret_cast<const unsigned char*>(pairingInfoLabel.data());
    // The chain stops at the first failure, so a null context is caught before use and the key is
    // derived only after every parameter is set.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), saltBytes, static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), codeBytes, static_cast<int>(code.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), infoBytes, static_cast<int>(pairingInfoLabel.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &length) <= 0 ||
        length != preSharedKeyLength)
        throw std::runtime_error("pairingKey: HKDF failed");
    return key;
}

std::uint32_t drawPairingNumber() {
    // Reject the top partial range of 2^32 so that every number is equally likely.
    constexpr std::uint64_t range = 1'000'000;
    // 4294 whole ranges fit, so limit is 4,294,000,000. A draw of 4,293,000,042 gives 42; one of
    // 4,294,000,005 is drawn again.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    for (;;) {
        std::uint32_t value = 0;
        requireRandom(reinterpret_cast<unsigned char*>(&value), sizeof value, "drawPairingNumber");
        if (value < limit) return static_cast<std::uint32_t>(value % range);
    }
}

std::string formatPairingCode(std::uint32_t number) {
    char text[16];
    // Leading zeros matter, since pairingKey derives from the text: 42 becomes "000042".
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(number % 1'000'000));
    return text;
}

std::string issuePairingCode() {
    return formatPairingCode(drawPairingNumber());
}

std::string randomPreSharedKey() {
    std::string key(preSharedKeyLength, '\0');
    requireRandom(reinterpret_cast<unsigned char*>(key.data()), key.size(), "randomPreSharedKey");
    return key;
}

PreSharedKeyTable PreSharedKeyTable::make(std::string_view code, const UUID& hostID,
                                          const std::vector<app::PairedPhone>& phones) {
    PreSharedKeyTable table;
    table.add(std::string(pairingIdentity), pairingKey(code, hostID));
    for (const auto& phone : phones) table.add(phone.id.uuidString(), phone.key);
    return table;
}

void PreSharedKeyTable::add(std::string identity, std::string key) {
    // A later entry for the same identity replaces the earlier one.
    keys_.insert_or_assign(std::move(identity), std::move(key));
}

const std::string* PreSharedKeyTable::keyFor(std::string_view identity) const {
    auto it = keys_.find(identity);
    // Points into the table; adding other identities does not move the entry.
    return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace moravel::link
