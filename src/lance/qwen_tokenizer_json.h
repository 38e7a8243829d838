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

    explicit JSONReader(std::string_view bytes) : bytes_(bytes) {}

    // Each throws LanceError::badWeights("tokenizer.json is not valid JSON (<reason> at <offset>)").
    JSON parseValue() { return parseValue(0); }
    // A value nested in depth containers.
    JSON parseValue(int depth);
    std::string parseString();
    // A string as a view of the input when it holds no escape, else resolved into scratch.
    std::string_view parseStringView(std::string& scratch);
    double parseNumber();

    // Arrays and objects item by item, with parseValue's checks and failures, for callers that
    // take a large container apart without building its tree. openContainer reads the '[' or
    // '{' at the offset (the caller has seen it) of a container nested in depth others and
    // answers whether an item follows; parseKey reads an object member's key and its ':';
    // nextItem, after an item, answers whether another follows, else reads the closing bracket.
    bool openContainer(int depth);
    std::string_view parseKey(std::string& scratch);
    bool nextItem(char close);

    void skipWhitespace();
    std::size_t offset() const { return offset_; }
    bool atEnd() const { return offset_ >= bytes_.size(); }
    // The byte at the offset; only when not at the end.
    char peek() const { return bytes_[offset_]; }
    [[noreturn]] void fail(const char* reason, std::size_t offset) const;

private:
    void appendString(std::string& out);

    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// A whole file: one value, then only whitespace ("trailing data" otherwise).
JSON parseJSONDocument(std::string_view bytes);

}  // namespace moravel::lance
