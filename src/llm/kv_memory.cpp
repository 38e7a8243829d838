// KV memory of sequence 0 kept in step with cachedTokens: clearing, cutting back, rollback
// snapshots for recurrent weights and saved sequence-state files.
#include <llama.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "llm/llama_backend.h"
#include "wire/host_file.h"

namespace moravel::llm {

namespace {
llama_memory_t memoryOf(llama_context* context) {
    return llama_get_memory(context);
}
}  // namespace

// Both are emptied together because decoding takes its start position from the list's length.
void LlamaResources::clearMemory() {
    llama_memory_clear(memoryOf(context_), true);
    cachedTokens_.clear();
}

// Snapshots go too, since they describe a prefix that is no longer cached; one of their buffers
// may survive as the spare for takeSnapshot.
void LlamaResources::clearCache() {
    clearMemory();
    keepSpareStates(snapshots_.removeAll());
}

// Holds at most one buffer: the first one offered stays, a later one is freed on return.
void LlamaResources::keepSpareState(std::vector<std::uint8_t> state) {
    if (!spareState_) spareState_ = std::move(state);
}

void LlamaResources::keepSpareStates(std::vector<std::vector<std::uint8_t>> states) {
    for (auto& state : states) keepSpareState(std::move(state));
}

// Cuts sequence 0 back to its first n tokens in place. False means the memory could not do so; the
// token list is then untouched and trim falls back to a snapshot.
bool LlamaResources::removeTokens(std::int64_t n) {
    llama_memory_t memory = memoryOf(context_);
    if (weights_->slidingWindow() > 0 && n > 0) {
        const llama_pos lowest = llama_memory_seq_pos_min(memory, 0);
        // The window before n must still be held in full. With a window of 1024 and n = 5000,
        // position 3976 is needed; if the lowest one left is 4200, the cut is refused.
        if (lowest > std::max<std::int64_t>(n - weights_->slidingWindow(), 0)) return false;
    }
    if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(n), -1)) return false;
    if (static_cast<std::int64_t>(cachedTokens_.size()) > n)
        cachedTokens_.resize(static_cast<std::size_t>(n));
    return true;
}

// A false return can leave the memory overwritten while the list is unchanged, so the caller must
// clear both, as trim does.
bool LlamaResources::restoreSnapshot(const std::vector<std::uint8_t>& state, std::int64_t count) {
    if (llama_state_seq_set_data_ext(context_, state.data(), state.size(), 0, partialStateFlag) == 0)
        return false;
    if (static_cast<std::int64_t>(cachedTokens_.size()) < count) return false;
    llama_memory_t memory = memoryOf(context_);
    if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(count), -1)) return false;
    if (static_cast<std::int64_t>(llama_memory_seq_pos_max(memory, 0)) + 1 != count) return false;
    cachedTokens_.resize(static_cast<std::size_t>(count));
    return true;
}

// Returns how many tokens stay cached, which can be fewer than wanted, so decoding has to resume
// from the returned count. Tries a direct cut, then the last remaining snapshot, then starts from
// zero.
std::int64_t LlamaResources::trim(std::int64_t wanted) {
    const std::int64_t cached = static_cast<std::int64_t>(cachedTokens_.size());
    // Nothing to cut: with 100 cached tokens at positions 0 to 99, wanted = 120 returns 100.
    if (wanted >= cached && llama_memory_seq_pos_max(memoryOf(context_), 0) < wanted) return cached;
    keepSpareStates(snapshots_.discardAfter(wanted));
    if (removeTokens(wanted)) return wanted;
    if (!snapshots_.entries.empty()) {
        auto& best = snapshots_.entries.back();
        // Copied out because best refers into the entries, which the calls below change.
        const std::int64_t count = best.count;
        if (restoreSnapshot(best.state, count)) {
            keepSpareStates(snapshots_.discardAfter(count));
            return count;
        }
        keepSpareStates(snapshots_.remove(count));
    }
    clearMemory();
    keepSpareStates(snapshots_.removeAll());
    return 0;
}

void LlamaResources::takeSnapshot(bool resume) {
    if (!weights_->recurrent() || cachedTokens_.empty()) return;
    const std::size_t size = llama_state_seq_get_size_ext(context_, 0, partialStateFlag);
    if (size == 0) return;
    std::vector<std::uint8_t> buffer;
    if (spareState_) {
        buffer = std::move(*spareState_);
        spareState_.reset();
    }
    // A spare of the right size is not cleared, since the copy below must fill all of it or is
    // rejected.
    if (buffer.size() != size) buffer.assign(size, 0);
    if (llama_state_seq_get_data_ext(context_, buffer.data(), size, 0, partialStateFlag) != size) {
        keepSpareState(std::move(buffer));
        return;
    }
    keepSpareStates(snapshots_.record(static_cast<std::int64_t>(cachedTokens_.size()), std::move(buffer),
                                      static_cast<std::int64_t>(size), resume));
}

// Any failure ends with an empty cache, because the old contents are dropped first.
bool LlamaResources::loadState(const std::filesystem::path& file) {
    clearCache();
    // llama_state_seq_load_file aborts the process on a short or damaged file, so the file is
    // read and checked here: the header written by llama_state_seq_save_file (magic, format,
    // token count, tokens), then the state restored from memory, where every read is bounded.
    // In memory the same state follows a short header of its own, taken from this context.
    const std::size_t capacity = static_cast<std::size_t>(profile_.contextSize);
    std::ifstream in(file, std::ios::binary);
    std::uint32_t header[3] = {};
    // The count is bounded before it sizes the list, so a damaged header cannot ask for more
    // tokens than the context holds.
    bool ok = static_cast<bool>(in.read(reinterpret_cast<char*>(header), sizeof header)) &&
              header[0] == LLAMA_STATE_SEQ_MAGIC && header[1] == LLAMA_STATE_SEQ_VERSION && header[2] >= 1 &&
              header[2] <= capacity;
    if (ok) {
        cachedTokens_.resize(header[2]);
        ok = static_cast<bool>(in.read(reinterpret_cast<char*>(cachedTokens_.data()),
                                       static_cast<std::streamsize>(header[2] * sizeof(Token))));
    }
    if (ok) {
        constexpr std::size_t memoryHeader = 8;
        std::vector<std::uint8_t> state(llama_state_seq_get_size(context_, 0));
        ok = state.size() >= memoryHeader &&
             llama_state_seq_get_data(context_, state.data(), state.size(), 0) == state.size();
        state.resize(memoryHeader);
        state.insert(state.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ok = ok && state.size() > memoryHeader &&
             llama_state_seq_set_data(context_, state.data(), state.size(), 0) > 0;
    }
    // The restored positions must match the list: 300 tokens need a highest position of 299.
    if (!ok || static_cast<std::int64_t>(llama_memory_seq_pos_max(memoryOf(context_), 0)) + 1 !=
                   static_cast<std::int64_t>(cachedTokens_.size())) {
        clearCache();
        return false;
    }
    return true;
}

// SHA-256 in lower-case hex over four little-endian bytes per token, whatever the host's byte
// order: token 258 is fed as 02 01 00 00.
std::string tokenHash(std::span<const Token> tokens) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("tokenHash: the digest failed");
    std::uint8_t block[4096];
    std::size_t used = 0;
    for (const Token token : tokens) {
        const auto value = static_cast<std::uint32_t>(token);
        for (int shift = 0; shift < 32; shift += 8) block[used++] = static_cast<std::uint8_t>(value >> shift);
        // Four divides 4096, so the block is exactly full after 1024 tokens and is never overrun.
        if (used == sizeof block) {
            EVP_DigestUpdate(digest.get(), block, used);
            used = 0;
        }
    }
    EVP_DigestUpdate(digest.get(), block, used);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), out, &length);
    return wire::lowercaseHex(std::span<const std::uint8_t>(out, length));
}

}  // namespace moravel::llm
