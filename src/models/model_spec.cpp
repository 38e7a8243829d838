/*
 * Translates the model manifest between JSON and the catalog's types, and gives those types their
 * URL, tier, file list and hash behaviour. decodeManifest parses the text and hands each array
 * element to decodeSpec, which pulls its fields through Reader; the path passed along lets an
 * error say where it arose. The encodeJSON functions write the same keys back. Only shape and type
 * are checked here, while ranges, digests and duplicates are left to the catalog's validation. A
 * new field has to be added to decoding, encoding and hashing alike.
 */
#include "models/model_spec.h"

#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "models/hash_combine.h"

namespace moravel::models {
namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHexDigit accepted; for others the result is meaningless. "7" gives 7,
// "b" and "B" give 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Characters allowed unescaped anywhere in a URL: unreserved, reserved and "%".
bool isURLCharacter(char c) {
    // Spaces, quotes, backslashes and non-ASCII bytes are refused. A percent sign passes alone, so
    // CatalogURL::parse checks the digits after it.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
    return kOthers.find(c) != std::string_view::npos;
}

std::optional<std::size_t> schemeEnd(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A broken escape such as "%2" at the
// end is copied unchanged.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Skips the two digits; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Reads the manifest with the path of the value being read, for the failure's sentence.
class Reader {
public:
    // Being [[noreturn]], it lets the readers below end on a failure without returning a made-up
    // value.
    [[noreturn]] static void fail(const std::string& path, const std::string& what) {
        throw ManifestDecodingError("The data couldn't be read because " + what + " (at " +
                                    (path.empty() ? std::string("the top level") : path) + ").");
    }

    // An explicit null counts as absent. For a missing required key the error carries the path of
    // the enclosing object, as the key itself has no place. The pointer leads into the given
    // object and is valid only as long as that lives.
    static const nlohmann::json* member(const nlohmann::json& object, const std::string& path,
                                        const char* key, bool required) {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) {
            if (required) fail(path, std::string("the key \"") + key + "\" is missing");
            return nullptr;
        }
        return &*it;
    }

    static std::string join(const std::string& path, const char* key) {
        return path.empty() ? std::string(key) : path + "." + key;
    }

    static std::string string(const nlohmann::json& value, const std::string& path) {
        if (!value.is_string()) fail(path, "a string was expected");
        return value.get<std::string>();
    }

    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer is true for both, hence the extra test. So -5 takes the first branch and 5
    // the second, 9223372036854775808 is refused as too large, and 1.0 is refused as a fraction
    // type.
    static std::int64_t integer(const nlohmann::json& value, const std::string& path) {
        if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
            fail(path, "the number does not fit a 64-bit integer");
        }
        fail(path, "an integer was expected");
    }

    static CatalogURL url(const nlohmann::json& value, const std::string& path) {
        const std::string text = string(value, path);
        auto parsed = CatalogURL::parse(text);
        if (!parsed) fail(path, "\"" + text + "\" is not a valid URL");
        return *parsed;
    }

    static const nlohmann::json& object(const nlohmann::json& value, const std::string& path) {
        if (!value.is_object()) fail(path, "an object was expected");
        return value;
    }

    // Only an absent or null value gives an empty result; a present value of the wrong type still
    // fails. The result type follows from what the given reader returns.
    template <typename F>
    static auto optional(const nlohmann::json& object, const std::string& path, const char* key, F read)
        -> std::optional<decltype(read(object, path))> {
        const auto* v = member(object, path, key, false);
        if (!v) return std::nullopt;
        return read(*v, join(path, key));
    }

    template <typename F>
    static auto required(const nlohmann::json& object, const std::string& path, const char* key, F read) {
        // The pointer can be dereferenced unchecked because member throws instead of returning
        // null when the key is required.
        return read(*member(object, path, key, true), join(path, key));
    }
};

ModelProjector decodeProjector(const nlohmann::json& value, const std::string& path) {
    // Comes before the keys: looking one up in an array or string just finds nothing, and the
    // error would wrongly speak of a missing key.
    Reader::object(value, path);
    ModelProjector p;
    p.filename = Reader::required(value, path, "filename", Reader::string);
    p.bytes = Reader::required(value, path, "bytes", Reader::integer);
    p.sha256 = Reader::required(value, path, "sha256", Reader::string);
    p.url = Reader::optional(value, path, "url", Reader::url);
    p.assetPack = Reader::optional(value, path, "assetPack", Reader::string);
    return p;
}

// Stops at the first bad field in the order below, so one error is reported per attempt. Keys that
// are not read here are ignored.
ModelSpec decodeSpec(const nlohmann::json& value, const std::string& path) {
    Reader::object(value, path);
    ModelSpec s;
    s.id = Reader::required(value, path, "id", Reader::string);
    s.displayName = Reader::required(value, path, "displayName", Reader::string);
    s.tier = Reader::required(value, path, "tier", [](const nlohmann::json& v, const std::string& p) {
        const std::string text = Reader::string(v, p);
        auto tier = tierFromText(text);
        if (!tier) Reader::fail(p, "\"" + text + "\" is not a model tier");
        return *tier;
    });
    s.summary = Reader::required(value, path, "summary", Reader::string);
    s.baseModel = Reader::required(value, path, "baseModel", Reader::string);
    s.filename = Reader::required(value, path, "filename", Reader::string);
    s.revision = Reader::required(value, path, "revision", Reader::string);
    s.url = Reader::optional(value, path, "url", Reader::url);
    s.bytes = Reader::required(value, path, "bytes", Reader::integer);
    s.sha256 = Reader::required(value, path, "sha256", Reader::string);
    s.minimumAvailableBytes = Reader::required(value, path, "minimumAvailableBytes", Reader::integer);
    s.warning = Reader::optional(value, path, "warning", Reader::string);
    s.license = Reader::optional(value, path, "license", Reader::string);
    s.publisher = Reader::optional(value, path, "publisher", Reader::string);
    s.sourceURL = Reader::optional(value, path, "sourceURL", Reader::url);
    s.promptLayout =
        Reader::optional(value, path, "promptLayout", [](const nlohmann::json& v, const std::string& p) {
            const std::string text = Reader::string(v, p);
            auto layout = PromptLayout::init(text);
            if (!layout) {
                // Thrown directly and not through Reader::fail, so this message names the layout
                // but not its place in the manifest.
                throw ManifestDecodingError("Unknown prompt layout " + text);
            }
            return *layout;
        });
    // Keeps absent and false apart, so that encodeJSON can leave the key out again when the
    // manifest did not have it.
    s.hidden = Reader::optional(value, path, "hidden", [](const nlohmann::json& v, const std::string& p) {
        if (!v.is_boolean()) Reader::fail(p, "a boolean was expected");
        return v.get<bool>();
    });
    s.projector = Reader::optional(value, path, "projector", decodeProjector);
    s.replaces = Reader::optional(value, path, "replaces", Reader::string);
    s.contextSize = Reader::optional(value, path, "contextSize", Reader::integer);
    s.kvBytesPerToken = Reader::optional(value, path, "kvBytesPerToken", Reader::integer);
    s.assetPack = Reader::optional(value, path, "assetPack", Reader::string);
    return s;
}

// An empty value leaves the key out instead of writing null. The overloads let the encoders treat
// texts, URLs and numbers alike.
void putOptional(nlohmann::json& out, const char* key, const std::optional<std::string>& v) {
    if (v) out[key] = *v;
}
void putOptional(nlohmann::json& out, const char* key, const std::optional<CatalogURL>& v) {
    if (v) out[key] = v->text();
}
void putOptional(nlohmann::json& out, const char* key, const std::optional<std::int64_t>& v) {
    if (v) out[key] = *v;
}

}  // namespace

// Checks characters and escapes only: "a%2" is refused, while a relative "a/b" with no scheme is
// accepted. Callers that need https have to test scheme() themselves.
std::optional<CatalogURL> CatalogURL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!isURLCharacter(c)) return std::nullopt;
        if (c == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
            return std::nullopt;
        }
    }
    return CatalogURL(std::string(text));
}

std::optional<std::string> CatalogURL::scheme() const {
    const auto end = schemeEnd(text_);
    if (!end) return std::nullopt;
    return text_.substr(0, *end);
}

std::string CatalogURL::lastPathComponent() const {
    std::string_view rest = text_;
    if (const auto end = schemeEnd(rest)) rest.remove_prefix(*end + 1);
    // Cut before any search for slashes, since a query or fragment may contain some of its own.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    // Without this case a bare root would give an empty name, because nothing follows its slash.
    if (rest == "/") return "/";
    const auto slash = rest.rfind('/');
    // Decoding comes after the split, so an escaped slash stays inside the name instead of
    // dividing it.
    return percentDecoded(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

std::string_view tierText(ModelTier tier) {
    switch (tier) {
        case ModelTier::quality:
            return "quality";
        case ModelTier::speed:
            return "speed";
        case ModelTier::experimental:
            return "experimental";
    }
    // Reached only for a value outside the enumeration. The switch has no default, which lets the
    // compiler warn when a new tier is not handled.
    return "speed";
}

// The match is exact and case-sensitive: "Speed" gives no tier, and decodeSpec then fails.
std::optional<ModelTier> tierFromText(std::string_view text) {
    if (text == "quality") return ModelTier::quality;
    if (text == "speed") return ModelTier::speed;
    if (text == "experimental") return ModelTier::experimental;
    return std::nullopt;
}

std::size_t ModelFile::hashValue() const {
    std::size_t seed = 0;
    hashField(seed, filename);
    hashField(seed, bytes);
    hashField(seed, sha256);
    hashField(seed, url);
    hashField(seed, assetPack);
    return seed;
}

std::size_t ModelProjector::hashValue() const {
    return file().hashValue();
}

// The weights always come first and the projector, if there is one, second; the catalog's
// validation takes the first element as the weights.
std::vector<ModelFile> ModelSpec::files() const {
    std::vector<ModelFile> out{{filename, bytes, sha256, url, assetPack}};
    if (projector) out.push_back(projector->file());
    return out;
}

ModelSpec ModelSpec::withID(std::string newID) const {
    ModelSpec copy = *this;
    copy.id = std::move(newID);
    // Without this the copy would name itself as its target: C replacing A, renamed to A, would
    // still say that it replaces A.
    copy.replaces.reset();
    return copy;
}

// Covers the same fields as decodeSpec. Leaving one out merely causes more collisions, but hashing
// something that equality ignores would give equal values different hashes.
std::size_t ModelSpec::hashValue() const {
    std::size_t seed = 0;
    hashField(seed, id);
    hashField(seed, displayName);
    hashField(seed, tier);
    hashField(seed, summary);
    hashField(seed, baseModel);
    hashField(seed, filename);
    hashField(seed, revision);
    hashField(seed, url);
    hashField(seed, bytes);
    hashField(seed, sha256);
    hashField(seed, minimumAvailableBytes);
    hashField(seed, warning);
    hashField(seed, license);
    hashField(seed, publisher);
    hashField(seed, sourceURL);
    hashField(seed, promptLayout);
    hashField(seed, hidden);
    hashField(seed, projector);
    hashField(seed, replaces);
    hashField(seed, contextSize);
    hashField(seed, kvBytesPerToken);
    hashField(seed, assetPack);
    return seed;
}

std::size_t ModelLoadTarget::hashValue() const {
    std::size_t seed = 0;
    hashCombine(seed, std::hash<std::string>{}(modelURL.string()));
    // The order is hashed through its text, and the flag for compact schemas is added separately,
    // so targets for the same weights with different layouts usually hash apart.
    hashCombine(seed, std::hash<std::string_view>{}(orderText(promptLayout.order)));
    hashCombine(seed, std::hash<bool>{}(promptLayout.compactToolSchemas));
    return seed;
}

ModelCatalog::Document decodeManifest(std::string_view bytes) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        // The parser's own exception stays inside, so callers of this function have one error type
        // to catch for malformed text.
        throw ManifestDecodingError("The data couldn't be read because it isn't in the correct format.");
    }
    Reader::object(root, "");
    // Refers into root without a copy, so root must outlive the loop. An empty array is accepted
    // here; decodeAndValidate is what rejects it.
    const auto& models = *Reader::member(root, "", "models", true);
    if (!models.is_array()) Reader::fail("models", "an array was expected");
    ModelCatalog::Document document;
    document.models.reserve(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        // The index goes into the path, so a wrong size in the third entry is reported at
        // "models[2].bytes".
        document.models.push_back(decodeSpec(models[i], "models[" + std::to_string(i) + "]"));
    }
    return document;
}

nlohmann::json encodeJSON(const ModelProjector& p) {
    nlohmann::json out = nlohmann::json::object();
    out["filename"] = p.filename;
    out["bytes"] = p.bytes;
    out["sha256"] = p.sha256;
    putOptional(out, "url", p.url);
    putOptional(out, "assetPack", p.assetPack);
    return out;
}

// Required keys are always written and optional ones only when set, which matches what decodeSpec
// demands. The library sorts object keys, so the order of these lines does not shape the output.
nlohmann::json encodeJSON(const ModelSpec& s) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = s.id;
    out["displayName"] = s.displayName;
    out["tier"] = std::string(tierText(s.tier));
    out["summary"] = s.summary;
    out["baseModel"] = s.baseModel;
    out["filename"] = s.filename;
    out["revision"] = s.revision;
    putOptional(out, "url", s.url);
    out["bytes"] = s.bytes;
    out["sha256"] = s.sha256;
    out["minimumAvailableBytes"] = s.minimumAvailableBytes;
    putOptional(out, "warning", s.warning);
    putOptional(out, "license", s.license);
    putOptional(out, "publisher", s.publisher);
    putOptional(out, "sourceURL", s.sourceURL);
    if (s.promptLayout) out["promptLayout"] = s.promptLayout->text();
    if (s.hidden) out["hidden"] = *s.hidden;
    if (s.projector) out["projector"] = encodeJSON(*s.projector);
    putOptional(out, "replaces", s.replaces);
    putOptional(out, "contextSize", s.contextSize);
    putOptional(out, "kvBytesPerToken", s.kvBytesPerToken);
    putOptional(out, "assetPack", s.assetPack);
    return out;
}

nlohmann::json encodeJSON(const ModelCatalog::Document& document) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& spec : document.models) models.push_back(encodeJSON(spec));
    // The inner braces form a pair that starts with a string, so the library builds an object with
    // the key "models" and not an array.
    return nlohmann::json{{"models", std::move(models)}};
}

}  // namespace moravel::models
