/*
 * Builds the inputs the tokenizer tests start from: a small tokenizer.json as an ordered document
 * that a test can still edit, and a file to hold its text. wordMerges turns words into merge pairs
 * of raw bytes; qwen2TokenizerJSON spells these through byteLevel and numbers their results after
 * the 256 byte tokens. The order of the merges decides both their place in the list and the new
 * ids, so it is carried unchanged from one step to the next.
 */
#include "qwen_tokenizer_fixture.h"

#include <fstream>
#include <set>

namespace moravel::lance::testing {

std::string byteLevel(std::string_view bytes) {
    std::string out;
    for (const unsigned char b : bytes) {
        unsigned cp = b;
        if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) {
            unsigned n = 0;
            for (unsigned x = 0; x < b; ++x)
                if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) ++n;
            cp = 0x100 + n;
        }
        // The largest code point possible is U+0143, so two UTF-8 bytes suffice; U+0120 becomes C4
        // A0.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

nlohmann::ordered_json qwen2TokenizerJSON(const std::vector<std::pair<std::string, std::string>>& merges,
                                          const std::vector<AddedTokenSpec>& added) {
    using J = nlohmann::ordered_json;
    J vocab = J::object();
    long long next = 0;
    for (int b = 0; b < 256; ++b) vocab[byteLevel(std::string(1, static_cast<char>(b)))] = next++;
    J mergeList = J::array();
    for (const auto& [left, right] : merges) {
        const std::string joined = byteLevel(left + right);
        // Two merges with the same result share its first id, so the ids stay dense but the
        // vocabulary then grows by less than the number of merges.
        if (!vocab.contains(joined)) vocab[joined] = next++;
        mergeList.push_back(J::array({byteLevel(left), byteLevel(right)}));
    }
    J addedList = J::array();
    for (const auto& a : added) {
        J item = J::object();
        if (a.id) item["id"] = *a.id;
        item["content"] = a.content;
        item["single_word"] = a.singleWord;
        item["lstrip"] = a.lstrip;
        item["rstrip"] = a.rstrip;
        item["normalized"] = a.normalized;
        item["special"] = a.special;
        addedList.push_back(item);
    }
    // Tests edit this document by position: pretokenizers[0] must stay the Split and [1] the
    // ByteLevel.
    return J{
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", addedList},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           J::array(
               {J{{"type", "Split"},
                  {"pattern",
                   {{"Regex",
                     R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
                  {"behavior", "Isolated"},
                  {"invert", false}},
                J{{"type", "ByteLevel"},
                  {"add_prefix_space", false},
                  {"trim_offsets", false},
                  {"use_regex", false}}})}}},
        {"post_processor",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"ignore_merges", false},
          {"vocab", vocab},
          {"merges", mergeList}}},
    };
}

std::vector<std::pair<std::string, std::string>> wordMerges(const std::vector<std::string>& words) {
    std::vector<std::pair<std::string, std::string>> merges;
    // Shared by the words, so a common prefix is made once: "help" after "hello" adds only hel+p.
    // A word of fewer than two bytes adds nothing.
    std::set<std::string> made;
    for (const auto& w : words)
        for (std::size_t n = 2; n <= w.size(); ++n)
            if (made.insert(w.substr(0, n)).second)
                merges.emplace_back(w.substr(0, n - 1), w.substr(n - 1, 1));
    return merges;
}

std::filesystem::path writeFile(const std::filesystem::path& folder, const std::string& name,
                                const std::string& text) {
    const auto path = folder / name;
    // The temporary stream closes at the end of this statement, before the path is returned and
    // read. Binary mode writes the bytes untranslated, so offsets in the text hold for the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace moravel::lance::testing
