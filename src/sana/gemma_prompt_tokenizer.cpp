/*
 * Turns text into token ids by ranked pair merging, with tables read from a tokenizer JSON file.
 * The constructor loads the vocabulary, lays the added tokens over it, and only then interns
 * symbols and ranks merges, because interning copies each symbol's id from the vocabulary as it
 * stands. Encoding decodes UTF-8 to scalars, cuts the fixed text at added tokens, and merges each
 * stretch between them on its own. User text is joined on after that search, so it is not scanned
 * for added tokens. The encoding methods are const and only read the tables.
 */
#include "sana/gemma_prompt_tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <system_error>

namespace moravel::sana {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Invalid UTF-8 reads as U+FFFD per offending byte; the tokenizer never fails on text.
std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
        // below from reading past it.
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 96 81 starts as 2, becomes 0x96, then
            // 0x2581.
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not scalars.
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length and holds the smallest value that needs that many bytes.
        // C0 80 decodes to 0, below the 0x80 required of two bytes, so it is refused.
        if (valid && (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) valid = false;
        if (!valid) {
            out.push_back(kReplacement);
            // Only one byte is skipped, so a good character after a bad lead byte survives: C3 41
            // gives U+FFFD and then "A".
            ++i;
            continue;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

// The inverse of decodeUtf8 for one scalar. It checks no range, relying on its input having come
// from that function.
void appendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Byte 10 becomes "<0x0A>". For values below 256 the text is six characters plus the terminator,
// which fits the buffer.
std::string byteSymbol(unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    return text;
}

std::optional<std::int32_t> tokenId(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // An unsigned JSON value too large for 64 signed bits turns negative here and is caught by the
    // lower bound.
    const auto id = value.get<std::int64_t>();
    if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(id);
}

// Packs an ordered pair into one map key: (1, 2) gives 0x0000000100000002, which differs from (2,
// 1). The casts to unsigned keep a negative right half from spreading its sign bits over the left
// one.
std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
}

}  // namespace

// The message is built from the member text_, as the parameter has already been moved from; code_
// and text_ must therefore stay declared before what_.
GemmaPromptTokenizer::TokenizerError::TokenizerError(Code code, std::string text)
    : code_(code),
      text_(std::move(text)),
      what_(code_ == Code::unreadable ? "unreadable tokenizer file " + text_ : "tokenizer lacks " + text_) {}

GemmaPromptTokenizer::GemmaPromptTokenizer(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad())
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
    // Malformed JSON throws the library's own parse error; TokenizerError covers well-formed JSON
    // with the wrong structure.
    const nlohmann::json root = nlohmann::json::parse(content.str());
    // Drops the raw text before the tables are built, since the parsed tree holds its own strings.
    content.str({});

    const auto unreadable = [&] { return TokenizerError::unreadable(file.filename().string()); };
    if (!root.is_object()) throw unreadable();
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw unreadable();
    const auto vocab = model->find("vocab");
    const auto merges = model->find("merges");
    const auto added = root.find("added_tokens");
    if (vocab == model->end() || !vocab->is_object() || merges == model->end() || !merges->is_array() ||
        added == root.end() || !added->is_array())
        throw unreadable();

    for (const auto& [text, value] : vocab->items()) {
        // Ids index the encoder's embedding rows; one that no 32-bit id can hold is refused.
        const auto id = tokenId(value);
        if (!id) throw unreadable();
        vocabulary_[text] = *id;
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(merges->size());
    for (const auto& element : *merges) {
        // Merges come in two forms, a two-string array or one string split at its first space:
        // ["a", "b"] and "a b" give the same pair. The index in pairs is the merge's rank, so each
        // element must add exactly one entry.
        if (element.is_array() && element.size() == 2 && element[0].is_string() && element[1].is_string()) {
            pairs.emplace_back(element[0].get<std::string>(), element[1].get<std::string>());
        } else if (element.is_string()) {
            const auto& text = element.get_ref<const std::string&>();
            const auto space = text.find(' ');
            if (space == std::string::npos)
                pairs.emplace_back();
            else
                pairs.emplace_back(text.substr(0, space), text.substr(space + 1));
        } else {
            // Skipped, but it keeps its place in the ranks.
            pairs.emplace_back();
        }
    }

    for (const auto& token : *added) {
        if (!token.is_object()) throw unreadable();
        const auto content = token.find("content");
        const auto id = token.find("id");
        // Entries without usable text or an integer id are passed over, whereas an integer id out
        // of range rejects the file. Refusing empty text also guarantees that front() below has a
        // scalar to return.
        if (content == token.end() || !content->is_string() ||
            content->get_ref<const std::string&>().empty() || id == token.end() || !id->is_number_integer())
            continue;
        const auto value = tokenId(*id);
        if (!value) throw unreadable();
        const auto& text = content->get_ref<const std::string&>();
        std::u32string scalars = decodeUtf8(text);
        // The key is read before the scalars are moved, because the object of a member call is
        // evaluated ahead of its arguments.
        addedByFirstScalar_[scalars.front()].push_back({std::move(scalars), *value});
        // If the vocabulary already has this text, the added token's id replaces the earlier one.
        vocabulary_[text] = *value;
    }
    for (auto& [first, list] : addedByFirstScalar_)
        std::stable_sort(list.begin(), list.end(), [](const AddedToken& a, const AddedToken& b) {
            // Longest first, so the first match found while encoding is also the longest. The
            // stable sort leaves equal lengths in file order.
            return a.scalars.size() > b.scalars.size();
        });

    for (const char* token : {"<bos>", "<pad>"})
        if (!vocabulary_.count(token)) throw TokenizerError::missingToken(token);
    bosId_ = vocabulary_.at("<bos>");
    padId_ = vocabulary_.at("<pad>");

    symbols_.reserve(vocabulary_.size() + pairs.size());
    // Every vocabulary text gets a symbol, which lets encodeSegment use at() after finding a text
    // in the vocabulary.
    for (const auto& [text, id] : vocabulary_) intern(text);
    // All 256 byte symbols are interned even where the vocabulary lacks them; those carry the id
    // -1.
    for (unsigned byte = 0; byte < 256; ++byte) byteSymbols_[byte] = intern(byteSymbol(byte));
    merges_.reserve(pairs.size());
    for (std::size_t rank = 0; rank < pairs.size(); ++rank) {
        const auto& [left, right] = pairs[rank];
        if (left.empty() && right.empty()) continue;
        // The merged text is interned even without a vocabulary id, since it may still be one half
        // of a later merge.
        const std::int32_t l = intern(left), r = intern(right), merged = intern(left + right);
        // A pair listed twice keeps the later rank.
        merges_[pairKey(l, r)] = {static_cast<int>(rank), merged};
    }
}

// Returns a dense index for the text, adding it on first sight. The index is the position in both
// symbolTexts_ and symbolIds_, so the two must grow together. An id of -1 marks a text the
// vocabulary lacks, and it is fixed at that moment: later vocabulary changes would not reach it.
std::int32_t GemmaPromptTokenizer::intern(const std::string& symbol) {
    const auto [it, inserted] = symbols_.try_emplace(symbol, static_cast<std::int32_t>(symbolTexts_.size()));
    if (inserted) {
        symbolTexts_.push_back(symbol);
        const auto id = vocabulary_.find(symbol);
        symbolIds_.push_back(id == vocabulary_.end() ? -1 : id->second);
    }
    return it->second;
}

// Looks up without interning, so a const caller gets -1 for an unknown text.
std::int32_t GemmaPromptTokenizer::symbolOf(std::string_view symbol) const {
    const auto found = symbols_.find(std::string(symbol));
    return found == symbols_.end() ? -1 : found->second;
}

// Empty when either text is unknown or when the two have no merge in this order.
std::optional<int> GemmaPromptTokenizer::mergeRank(std::string_view left, std::string_view right) const {
    const std::int32_t l = symbolOf(left), r = symbolOf(right);
    if (l < 0 || r < 0) return std::nullopt;
    const auto found = merges_.find(pairKey(l, r));
    if (found == merges_.end()) return std::nullopt;
    return found->second.rank;
}

// The lowest-ranked pair is merged wherever it occurs, left to right without overlap, until no
// neighbouring pair has a rank. A heap of candidate pairs stands in for rescanning the list
// after each merge; the merges made, and their order, are the same.
void GemmaPromptTokenizer::encodeSegment(const std::u32string& scalars,
                                         std::vector<std::int32_t>& out) const {
    if (scalars.empty()) return;
    // A doubly linked list kept in a vector: links are indices, and -1 marks an end. A merge
    // unlinks the right node without moving the others, so indices held in the heap stay
    // meaningful.
    struct Node {
        std::int32_t symbol;
        int prev;
        int next;
        bool alive;
    };
    std::vector<Node> nodes;
    nodes.reserve(scalars.size());
    std::string text;
    for (const char32_t c : scalars) {
        text.clear();
        // Spaces are written as U+2581 before lookup, so merges and vocabulary entries must spell
        // them that way to match.
        appendUtf8(c == U' ' ? U'\u2581' : c, text);
        if (vocabulary_.count(text)) {
            nodes.push_back({symbols_.at(text), 0, 0, true});
        } else {
            // A character the vocabulary lacks is split into its UTF-8 bytes: é becomes <0xC3> and
            // <0xA9>, two nodes that can still take part in merges.
            for (const char byte : text)
                nodes.push_back({byteSymbols_[static_cast<unsigned char>(byte)], 0, 0, true});
        }
    }
    const int count = static_cast<int>(nodes.size());
    for (int i = 0; i < count; ++i) {
        nodes[i].prev = i - 1;
        nodes[i].next = i + 1 < count ? i + 1 : -1;
    }

    // Records both symbols as they were when the pair was offered, so that a later change to
    // either node can be noticed.
    struct Candidate {
        int rank;
        int left;
        std::int32_t leftSymbol;
        std::int32_t rightSymbol;
        // Used through std::greater, this puts the lowest rank on top and, among equal ranks, the
        // leftmost pair.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    const auto offer = [&](int left) {
        if (left < 0 || nodes[left].next < 0) return;
        const std::int32_t l = nodes[left].symbol, r = nodes[nodes[left].next].symbol;
        const auto found = merges_.find(pairKey(l, r));
        if (found != merges_.end()) heap.push({found->second.rank, left, l, r});
    };
    // Merges leave outdated candidates in the heap; this recognizes them. The left node must still
    // be alive, and both symbols must be those recorded.
    const auto current = [&](const Candidate& c) {
        const Node& node = nodes[c.left];
        return node.alive && node.symbol == c.leftSymbol && node.next >= 0 &&
               nodes[node.next].symbol == c.rightSymbol;
    };
    for (int i = 0; i + 1 < count; ++i) offer(i);

    std::vector<Candidate> round;
    while (!heap.empty()) {
        if (!current(heap.top())) {
            heap.pop();
            continue;
        }
        // Every occurrence of the pair, leftmost first (node order is text order); one that an
        // earlier merge of this round has used up is no longer current.
        const int rank = heap.top().rank;
        round.clear();
        // The whole round is taken out before anything merges. A lower-ranked pair created
        // meanwhile waits in the heap until every occurrence of this one is done.
        while (!heap.empty() && heap.top().rank == rank) {
            round.push_back(heap.top());
            heap.pop();
        }
        for (const Candidate& c : round) {
            // For "aaa" and the pair (a, a), candidates stand at 0 and 1. Merging at 0 consumes
            // node 1, so the second is skipped and "aa", "a" remain.
            if (!current(c)) continue;
            // These references stay valid because nodes no longer grows once the merging starts.
            Node& left = nodes[c.left];
            Node& right = nodes[left.next];
            left.symbol = merges_.at(pairKey(c.leftSymbol, c.rightSymbol)).merged;
            right.alive = false;
            left.next = right.next;
            if (right.next >= 0) nodes[right.next].prev = c.left;
            // Only the two pairs touching the merged node are new, so only they need offering.
            offer(left.prev);
            offer(c.left);
        }
    }
    // Node 0 can only be the left half of a merge, so it always heads the list. Symbols without a
    // vocabulary id are dropped from the output.
    for (int i = 0; i >= 0 && i < count; i = nodes[i].next)
        if (symbolIds_[nodes[i].symbol] >= 0) out.push_back(symbolIds_[nodes[i].symbol]);
}

std::vector<std::int32_t> GemmaPromptTokenizer::encodeScalars(const std::u32string& fixed,
                                                              const std::u32string& user) const {
    std::vector<std::int32_t> ids;
    // pending marks where the text not yet encoded begins, and i is the position being tested for
    // an added token.
    std::size_t pending = 0, i = 0;
    while (i < fixed.size()) {
        const auto list = addedByFirstScalar_.find(fixed[i]);
        const AddedToken* match = nullptr;
        if (list != addedByFirstScalar_.end())
            for (const AddedToken& token : list->second)
                if (i + token.scalars.size() <= fixed.size() &&
                    fixed.compare(i, token.scalars.size(), token.scalars) == 0) {
                    match = &token;
                    break;
                }
        if (!match) {
            ++i;
            continue;
        }
        // Encoding the stretch before the token separately keeps merges from crossing it. Between
        // adjacent tokens the stretch is empty and adds nothing.
        encodeSegment(fixed.substr(pending, i - pending), ids);
        ids.push_back(match->id);
        i += match->scalars.size();
        pending = i;
    }
    // The tail and the user text form one segment, so merges may span the point where they join.
    encodeSegment(fixed.substr(pending) + user, ids);
    return ids;
}

// Passes everything as fixed text, so added tokens anywhere in it are recognized.
std::vector<std::int32_t> GemmaPromptTokenizer::encode(std::string_view text) const {
    return encodeScalars(decodeUtf8(text), {});
}

// Prepends the id without looking at the text: if "<bos>" is an added token and the text starts
// with it, the id appears twice.
std::vector<std::int32_t> GemmaPromptTokenizer::encodeWithBos(std::string_view text) const {
    std::vector<std::int32_t> ids{bosId_};
    const auto rest = encode(text);
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

std::vector<std::int32_t> GemmaPromptTokenizer::encodeWithUserText(std::string_view fixedText,
                                                                   std::string_view userText) const {
    // Each part is decoded by itself, so a truncated sequence ending the fixed text cannot absorb
    // bytes of the user text. No <bos> is added here.
    return encodeScalars(decodeUtf8(fixedText), decodeUtf8(userText));
}

}  // namespace moravel::sana
