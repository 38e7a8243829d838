#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The small JSON reader of the Lance tokenizer: strings are raw bytes with escapes resolved (not
// checked for UTF-8), objects keep their members in file order, duplicates included, and every
// failure names its reason and byte offset.
namespace moravel::lance {

struct JSONMember;

struct JSON {
    enum class Type { boolean, number, string, array, object, null };

    Type type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JSON> array;
    std::vector<JSONMember> object;

    // The value of the first member whose key is the given bytes; nothing when there is none or
    // when this is not an object.
    const JSON* member(std::string_view key) const;
    bool isString(std::string_view text) const { return type == Type::string && string == text; }
    bool isBool(bool value) const { return type == Type::boolean && boolean == value; }
};

struct JSONMember {
    std::string key;
    JSON value;
};

class JSONReader {
public:
    // Deeper nesting than this is refused ("nesting too deep"), so that a hostile file cannot
    // exhaust the stack; tokenizer files nest a few levels.
    static constexpr int maxDepth = 128;

    explicit JSONReader(std::string_view bytes) : bytes_(bytes) { scanSizeHints(); }

    // Each throws LanceError::badWeights("tokenizer.json is not valid JSON (<reason> at <offset>)").
    JSON parseValue();
    std::string parseString();
    double parseNumber();

    void skipWhitespace();
    std::size_t offset() const { return offset_; }
    bool atEnd() const { return offset_ >= bytes_.size(); }
    [[noreturn]] void fail(const char* reason, std::size_t offset) const;

private:
    JSON parseValue(int depth);
    void scanSizeHints();
    std::size_t nextSizeHint();

    std::string_view bytes_;
    std::size_t offset_ = 0;
    // The item count of every array and object in the order they open, so that each container
    // is allocated once; on malformed input a count is merely wrong, as it only sizes a reserve.
    std::vector<std::size_t> sizeHints_;
    std::size_t nextHint_ = 0;
};

// A whole file: one value, then only whitespace ("trailing data" otherwise).
JSON parseJSONDocument(std::string_view bytes);

}  // namespace moravel::lance
