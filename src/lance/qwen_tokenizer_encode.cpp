// Encoding with a QwenTokenizer: added tokens cut out, NFC, the Qwen2 pre-tokenizer and
// byte-level BPE over token ids with a bounded word cache.
#include <unicode/uchar.h>

#include <algorithm>

#include "lance/qwen_tokenizer.h"
#include "lance/qwen_unicode.h"

namespace moravel::lance {

namespace {

// The pairs that can merge, smallest rank first, leftmost first among equal ranks.
class MergeQueue {
public:
    // A proposed merge: pos is the byte index where the left token starts, and id is the token the
    // merge would give, kept to recognise outdated proposals.
    struct Item {
        std::uint32_t rank;
        std::size_t pos;
        std::int32_t id;
    };

    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    // Binary min-heap insertion: the new item rises until its parent is no longer greater.
    void push(Item item) {
        items_.push_back(item);
        std::size_t k = items_.size() - 1;
        while (k > 0) {
            const std::size_t parent = (k - 1) / 2;
            if (!less(items_[k], items_[parent])) break;
            std::swap(items_[k], items_[parent]);
            k = parent;
        }
    }

    // The queue must not be empty. The last item takes the root's place and sinks towards its
    // smaller child.
    Item pop() {
        const Item top = items_.front();
        items_.front() = items_.back();
        items_.pop_back();
        std::size_t k = 0;
        for (;;) {
            const std::size_t left = 2 * k + 1, right = left + 1;
            if (left >= items_.size()) break;
            std::size_t child = left;
            if (right < items_.size() && less(items_[right], items_[left])) child = right;
            if (!less(items_[child], items_[k])) break;
            std::swap(items_[child], items_[k]);
            k = child;
        }
        return top;
    }

private:
    // The position breaks ties between equal ranks, so the merge order does not depend on the
    // order of insertion.
    static bool less(const Item& a, const Item& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.pos < b.pos;
    }
    std::vector<Item> items_;
};

// Buffers of one thread's merging, reused from word to word.
struct MergeScratch {
    std::vector<std::int32_t> ids;
    // A linked list over byte indexes, −1 at either end; merging unlinks an entry without moving
    // the others.
    std::vector<std::ptrdiff_t> prev, next;
    std::vector<bool> alive;
    MergeQueue queue;
    std::vector<std::int32_t> result;
};

}  // namespace

// Surrogates and values past U+10FFFF are rejected before ICU is asked. Marks, decimal digits and
// connectors such as the underscore count as word characters along with letters.
bool isWordCharacter(char32_t scalar) {
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) return false;
    const auto c = static_cast<UChar32>(scalar);
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
    }
}

bool isWhiteSpaceProperty(char32_t scalar) {
    return scalar <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

// The ids are copied out while the lock is held, so no reference into the map leaves it.
bool WordCache::lookup(std::string_view word, std::vector<std::int32_t>& ids) {
    const std::lock_guard guard(lock);
    const auto it = words.find(std::string(word));
    if (it == words.end()) return false;
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    return true;
}

void WordCache::store(std::string_view word, std::span<const std::int32_t> ids) {
    const std::lock_guard guard(lock);
    // When two threads encode the same new word, emplace keeps the first entry and drops the
    // second.
    if (words.size() < capacity)
        words.emplace(std::string(word), std::vector<std::int32_t>(ids.begin(), ids.end()));
}

std::size_t WordCache::size() {
    const std::lock_guard guard(lock);
    return words.size();
}

std::vector<AddedTokenMatcher::Piece> AddedTokenMatcher::split(std::u32string_view s, std::size_t start,
                                                               std::size_t end) const {
    std::vector<Piece> pieces;
    const auto text = [&](std::size_t from, std::size_t to) {
        pieces.push_back({Piece::Kind::text, 0, from, to});
    };
    if (candidates.empty()) {
        if (start < end) text(start, end);
        return pieces;
    }
    std::size_t last = start;
    for (std::size_t a = start; a < end;) {
        const auto found = candidates.find(s[a]);
        const AddedToken* match = nullptr;
        if (found != candidates.end()) {
            // Candidates come longest first, so the first that fits is the longest match here.
            for (const std::uint32_t index : found->second) {
                const std::u32string& pattern = tokens[index].pattern;
                if (pattern.size() <= end - a && s.compare(a, pattern.size(), pattern) == 0) {
                    match = &tokens[index];
                    break;
                }
            }
        }
        if (!match) {
            ++a;
            continue;
        }
        const std::size_t m = a + match->pattern.size();
        // A single-word token touching a word character is refused, and the scan skips its whole
        // pattern. As last does not move, those characters stay in the pending text.
        if (match->singleWord &&
            ((a > start && isWordCharacter(s[a - 1])) || (m < end && isWordCharacter(s[m])))) {
            a = m;
            continue;
        }
        std::size_t tokenStart = a;
        if (match->lstrip)
            while (tokenStart > start && isWhiteSpaceProperty(s[tokenStart - 1])) --tokenStart;
        // White space already taken by the token before must not be taken again. In "A B", if A
        // strips right and B strips left, A sets last to 2; B reaches back to 1 and is held at 2,
        // so no text piece arises between them.
        tokenStart = std::max(tokenStart, last);
        std::size_t tokenEnd = m;
        if (match->rstrip)
            while (tokenEnd < end && isWhiteSpaceProperty(s[tokenEnd])) ++tokenEnd;
        if (last < tokenStart) text(last, tokenStart);
        pieces.push_back({Piece::Kind::token, match->id, 0, 0});
        last = tokenEnd;
        a = m;
    }
    if (last < end) text(last, end);
    return pieces;
}

// Repeatedly applies the lowest-ranked merge to the word's bytes until none fits. The word must
// hold at least one byte, which pieces from pieceEnd do.
void QwenTokenizer::encodeWord(std::string_view word, std::vector<std::int32_t>& out) const {
    // A single byte has no pair to merge, so it avoids the cache and its lock.
    if (word.size() == 1) {
        out.push_back(byteIDs[static_cast<unsigned char>(word[0])]);
        return;
    }
    if (cache->lookup(word, out)) return;

    // Each thread has its own buffers, so this const method can run on several threads while still
    // reusing memory.
    thread_local MergeScratch scratch;
    const std::size_t n = word.size();
    auto& ids = scratch.ids;
    auto& prev = scratch.prev;
    auto& next = scratch.next;
    auto& alive = scratch.alive;
    auto& queue = scratch.queue;
    ids.resize(n);
    prev.resize(n);
    next.resize(n);
    alive.assign(n, true);
    queue.clear();
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = byteIDs[static_cast<unsigned char>(word[i])];
        prev[i] = static_cast<std::ptrdiff_t>(i) - 1;
        next[i] = i + 1 < n ? static_cast<std::ptrdiff_t>(i + 1) : -1;
    }
    const auto pairKey = [](std::int32_t left, std::int32_t right) {
        // Going through unsigned 32-bit values keeps a negative right id from spreading its sign
        // bits over the left half of the key.
        return std::uint64_t(std::uint32_t(left)) << 32 | std::uint32_t(right);
    };
    const auto pushPair = [&](std::size_t pos, std::int32_t left, std::int32_t right) {
        if (const std::uint64_t* merge = merges.find(pairKey(left, right)))
            queue.push({static_cast<std::uint32_t>(*merge >> 32), pos,
                        static_cast<std::int32_t>(*merge & 0xFFFFFFFFu)});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) pushPair(i, ids[i], ids[i + 1]);

    // Queued items are not removed when a neighbour changes; outdated ones are recognised on
    // popping. With "abc" and merges ab (rank 0) and bc (rank 1), ab is applied first and kills
    // index 1, so the later bc item is skipped and the result is ab, c.
    while (!queue.empty()) {
        const MergeQueue::Item item = queue.pop();
        const std::size_t pos = item.pos;
        if (!alive[pos] || next[pos] < 0) continue;
        const auto q = static_cast<std::size_t>(next[pos]);
        // The position may be alive yet hold another pair than when it was queued, so the current
        // pair must still give the queued id.
        const std::uint64_t* merge = merges.find(pairKey(ids[pos], ids[q]));
        if (!merge || static_cast<std::int32_t>(*merge & 0xFFFFFFFFu) != item.id) continue;
        // The left index takes the merged token and the right one drops out of the list.
        ids[pos] = item.id;
        alive[q] = false;
        next[pos] = next[q];
        if (next[pos] >= 0) prev[static_cast<std::size_t>(next[pos])] = static_cast<std::ptrdiff_t>(pos);
        // Only the pairs on either side of the new token have changed, so only these are proposed.
        if (prev[pos] >= 0) {
            const auto p = static_cast<std::size_t>(prev[pos]);
            pushPair(p, ids[p], ids[pos]);
        }
        if (next[pos] >= 0) pushPair(pos, ids[pos], ids[static_cast<std::size_t>(next[pos])]);
    }

    auto& result = scratch.result;
    result.clear();
    // Index 0 is never the right side of a merge, so it survives and the list can be walked from
    // there.
    for (std::ptrdiff_t i = 0; i >= 0; i = next[static_cast<std::size_t>(i)])
        result.push_back(ids[static_cast<std::size_t>(i)]);
    cache->store(word, result);
    out.insert(out.end(), result.begin(), result.end());
}

std::vector<std::int32_t> QwenTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    const std::u32string scalars = scalarsFromUTF8(text);
    std::string word;
    for (const auto& piece : rawTokens.split(scalars, 0, scalars.size())) {
        if (piece.kind == AddedTokenMatcher::Piece::Kind::token) {
            ids.push_back(piece.id);
            continue;
        }
        // Raw tokens are cut out before normalisation, so they match the text as typed. The second
        // split runs on the normalised part, and its positions index part, not scalars.
        std::u32string part = scalars.substr(piece.start, piece.end - piece.start);
        if (normalizes) part = QwenUnicode::nfc(part);
        for (const auto& sub : normalizedTokens.split(part, 0, part.size())) {
            if (sub.kind == AddedTokenMatcher::Piece::Kind::token) {
                ids.push_back(sub.id);
                continue;
            }
            for (std::size_t p = sub.start; p < sub.end;) {
                // Bounding the piece at sub.end keeps it from running into the next added token.
                const std::size_t q = QwenUnicode::pieceEnd(part, p, sub.end);
                word = utf8FromScalars(std::u32string_view(part).substr(p, q - p));
                encodeWord(word, ids);
                p = q;
            }
        }
    }
    return ids;
}

std::vector<std::int32_t> QwenTokenizer::encodePlain(std::string_view text) const {
    std::vector<std::int32_t> ids;
    std::u32string scalars = scalarsFromUTF8(text);
    // Normalisation covers the whole text at once, since no added token divides it.
    if (normalizes) scalars = QwenUnicode::nfc(scalars);
    std::string word;
    for (std::size_t p = 0; p < scalars.size();) {
        const std::size_t q = QwenUnicode::pieceEnd(scalars, p, scalars.size());
        word = utf8FromScalars(std::u32string_view(scalars).substr(p, q - p));
        encodeWord(word, ids);
        p = q;
    }
    return ids;
}

std::optional<std::int32_t> QwenTokenizer::specialTokenID(std::string_view text) const {
    // Added tokens win over the vocabulary, whose entries are raw bytes, so the text is converted
    // before the second lookup.
    if (const auto it = addedIDs.find(std::string(text)); it != addedIDs.end()) return it->second;
    if (const auto bytes = decodeByteLevel(text)) return vocab.lookup(*bytes);
    return std::nullopt;
}

std::string QwenTokenizer::decode(std::span<const std::int32_t> ids) const {
    std::string bytes;
    for (const std::int32_t id : ids) {
        if (const auto it = addedBytes.find(id); it != addedBytes.end()) {
            bytes += it->second;
        } else if (id >= 0 && static_cast<std::size_t>(id) < vocab.size()) {
            bytes += vocab.entry(static_cast<std::size_t>(id));
        }
    }
    // Bytes are joined before they are read as UTF-8 because one character can span several
    // tokens. Ids found in neither table add nothing, and invalid sequences become U+FFFD.
    return utf8FromScalars(scalarsFromUTF8(bytes));
}

}  // namespace moravel::lance
