/*
 * Keeps the pinned record of each media model as a constant and builds the web address of one file
 * of a record. A record is made inside its accessor on the first call, from small helpers that
 * decide two things about a file: whether it has an origin of its own and whether the hub serves
 * it. downloadURL then reads the origin, or falls back to the record's repository and revision,
 * and escapes the joined path. Sizes, digests and revisions belong together, so a new revision
 * means new values for the files taken from it.
 */
#include "models/image_model_asset.h"

#include <cstdio>

namespace moravel::models {
namespace {

// The percent sign is missing from the list on purpose of escaping: a literal one in a name
// becomes "%25". "?" and "#" are missing too, since they would end the path and start a query or
// fragment. The slash is listed, so folders stay separate.
bool allowedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // A string_view made from a literal leaves out the terminating NUL, so a NUL byte is not found
    // here and gets escaped, which a strchr search would have got wrong.
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a two-byte UTF-8 letter such as C3 A9 gives "%C3%A9", and "a b" gives
// "a%20b". The input has to be plain text: encoding an already encoded path turns its "%20" into
// "%2520".
std::string percentEncodedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // The bytes are taken as unsigned because a negative char would be widened with its sign, and
    // C3 would print as FFFFFFC3 instead of two digits.
    for (const unsigned char c : path) {
        if (allowedInPath(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the terminator; a byte is at most FF,
            // so the text is never cut.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

using File = ImageModelAsset::File;
using Origin = ImageModelAsset::Origin;

// With no origin, the one path serves twice: as the place in the asset's folder and as the place
// in the record's repository.
File hubFile(std::string path, std::int64_t bytes, std::string sha256) {
    return {std::move(path), bytes, std::move(sha256), std::nullopt, false};
}
// Differs from hubFile only in the last flag. downloadURL does not read that flag, so a caller has
// to test importOnly before it asks for an address.
File importOnlyFile(std::string path, std::int64_t bytes, std::string sha256) {
    return {std::move(path), bytes, std::move(sha256), std::nullopt, true};
}

// A static inside a function is built when first needed, so the records below can use it whatever
// the order of initialization. t5Encoder copies it into the file it returns.
const Origin& t5Origin() {
    static const Origin origin{"city96/t5-v1_1-xxl-encoder-gguf", "005a6ea51a7d0b84d677b3e633bb52a8c85a83d9",
                               "t5-v1_1-xxl-encoder-Q4_K_M.gguf"};
    return origin;
}

// Shared by both video records, so that its size and digest are written in one place.
File licenceLTX() {
    return hubFile("LTX-Video-Open-Weights-License-0.X.txt", 14536,
                   "30eabbcc090dd3bd70cffaa14338142df82f348f7bd91b2f63f0c6099ccf50e0");
}
// Spelled out instead of using hubFile because the file lives in a different repository from the
// video records that list it.
File t5Encoder() {
    return {"t5-v1_1-xxl-encoder-Q4_K_M.gguf", 2896123072,
            "6be2b0b7e2de7cf2919340c88cb802a103a997ce46c53131cec91958c1db1af4", t5Origin(), false};
}

// Both video records use this pair. Moving the revision also moves the address of the licence
// file, whose size and digest must then match the new revision.
constexpr const char* kLTXRepository = "Lightricks/LTX-Video";
constexpr const char* kLTXRevision = "8984fa25007f376c1a299016d0957a37a2f797bb";

}  // namespace

std::string ImageModelAsset::downloadURL(const ImageModelAsset& asset, const File& file) {
    // An origin replaces repository, revision and path together, never just one of them. A file
    // kept as "rife/model.safetensors" is thus fetched as plain "model.safetensors" from its own
    // repository. The parts are joined before escaping, and slashes inside a repository name
    // survive it.
    const std::string path =
        file.origin
            ? "/" + file.origin->repository + "/resolve/" + file.origin->revision + "/" + file.origin->path
            : "/" + asset.repository + "/resolve/" + asset.revision + "/" + file.path;
    return "https://" + std::string(modelHubHost) + percentEncodedPath(path);
}

const ImageModelAsset& visionModelPinnedAsset() {
    // The values are matched to the fields by position: id, display name, repository, revision,
    // licence, files, asset pack. The first five are all strings, so two swapped neighbours still
    // compile.
    static const ImageModelAsset asset{
        "qwen3-vl-4b-instruct-q4_k_m",
        "Qwen3-VL 4B",
        "Qwen/Qwen3-VL-4B-Instruct-GGUF",
        "1cd86afb9a95c410a6038ab3b40d8b578c892266",
        "Apache License 2.0",
        {hubFile("Qwen3VL-4B-Instruct-Q4_K_M.gguf", 2497281664,
                 "66358cb18bb6b3b1b6675aa412c7a88ef01d228f481184d13668e5201c730a0a"),
         hubFile("mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf", 453974304,
                 "30ba2c7dd3127a4561b6cba9d13d0f711c91bdb38742e2f56d73c8cb596bd06d")},
        "moravel-seeing-78bd96dcb98f"};
    return asset;
}

// All eight files are import-only, so none of them can be fetched through downloadURL; the asset
// pack named last is the delivery the record itself offers.
const ImageModelAsset& sanaSprintPack() {
    static const ImageModelAsset asset{
        "sana-sprint-0.6b-q6",
        "SANA-Sprint 0.6B",
        "Efficient-Large-Model/Sana_Sprint_0.6B_1024px_diffusers",
        "aa76e7f4f4928f378716b6716a2130fba3caf5b1",
        "Apache License 2.0; Gemma-2 text encoder under the Gemma Terms of Use",
        {importOnlyFile("pack.json", 1580,
                        "542cbba5934fc04e733201bdb5b1122132756941d0191c75d184509bc5939edb"),
         importOnlyFile("tokenizer.json", 34362873,
                        "5f7eee611703c5ce5d1eee32d9cdcfe465647b8aff0c1dfb3bed7ad7dbb05060"),
         importOnlyFile("text_encoder/config.json", 890,
                        "733f241a6692770dfba10383e2c5a56a4f88b320732d9ee8fa16118737eca84d"),
         importOnlyFile("text_encoder/model.safetensors", 2124510254,
                        "ae9e5f9c0ee72a7327517e99c3c7e9872878c10fc52ea2ea4faa714a489df07b"),
         importOnlyFile("transformer/config.json", 648,
                        "9a2d4ea76558c35f8749775dc3eb02820c9af682f1cfbe95c6670702735156cc"),
         importOnlyFile("transformer/model.safetensors", 1187077653,
                        "46fb701eb3d1db2afcc59b73822ef48134e3186769700530c4fcf16834ec4709"),
         importOnlyFile("vae/config.json", 1280,
                        "ba6f3d3e44d75d44fdd3760097c069173b5b925e6d14604d5d3582628d09cca6"),
         importOnlyFile("vae/decoder.safetensors", 318468522,
                        "786e6ceac2a298f79c20f2d02c53209b190fa0bc23517a99ce0377aa73967538")},
        "moravel-drawing-sana-d5ccc4677c78"};
    return asset;
}

// All twelve files come from the record's own repository and revision. The licence and notice are
// ordinary entries, so they travel with the weights, and the paths with a slash need their
// subfolders in the asset's folder.
const ImageModelAsset& bonsaiPack() {
    static const ImageModelAsset asset{
        "bonsai-image-4b-ternary",
        "Bonsai Image 4B",
        "prism-ml/bonsai-image-ternary-4B-mlx-2bit",
        "2c24c81b934a658ba5590cf39088ba929985b4a8",
        "Apache License 2.0",
        {hubFile("LICENSE", 10174, "69849221bfb90053de2134ef5e6d540287b4b98062326492f1f96f5da685524b"),
         hubFile("NOTICE.md", 623, "bbefa4a26b836efc040c1a0f155a425d1d833eae1b2534ffc414b1eada3cd922"),
         hubFile("tokenizer/vocab.json", 2776833,
                 "ca10d7e9fb3ed18575dd1e277a2579c16d108e32f27439684afa0e10b1440910"),
         hubFile("tokenizer/merges.txt", 1671853,
                 "8831e4f1a044471340f7c0a83d7bd71306a5b867e95fd870f74d0c5308a904d5"),
         hubFile("tokenizer/added_tokens.json", 707,
                 "c0284b582e14987fbd3d5a2cb2bd139084371ed9acbae488829a1c900833c680"),
         hubFile("text_encoder-mlx-4bit/config.json", 937,
                 "b5efdcf3b0035a3638e7228dad4d85f5c4a23f156eb7cdb0b44c8366a5d34d9b"),
         hubFile("text_encoder-mlx-4bit/model.safetensors", 2263022529,
                 "e240c0bdc0ebb0681bf0da0f98d9719fd6ebe269a3633f81542c13e81345651d"),
         hubFile("transformer-packed-mflux/config.json", 619,
                 "14c6d8314d28cc027ce636d52dfb98cecc11b65c1455bd51b394a971f4b7b49e"),
         hubFile("transformer-packed-mflux/quantization_config.json", 5054,
                 "6a792a07051e534b177aefaac5222796ec13bbdd1a597a2b08695b4c6c75fec7"),
         hubFile("transformer-packed-mflux/diffusion_pytorch_model.safetensors", 1425271472,
                 "b21737bdf02690b7d662907781c4dc8b8bf22a2c98b823b1ca3336f48371a84f"),
         hubFile("vae/config.json", 821, "0d6dfb69ae95a5e2ac9836284bbb63d8b38ce67b25ba2dff380752b2a10ab948"),
         hubFile("vae/diffusion_pytorch_model.safetensors", 168120878,
                 "ca70d2202afe6415bdbcb8793ba8cd99fd159cfe6192381504d6c4d3036e0f04")},
        "moravel-drawing-6d6ae36ecb4a"};
    return asset;
}

// Mixes three sources: the licence from the record's repository, import-only weights, and two
// files with origins of their own. Fetching by the record's repository alone would miss the last
// two.
const ImageModelAsset& ltxVideo2BPack() {
    static const ImageModelAsset asset{
        "ltx-video-2b-0.9.8-distilled-8bit",
        "LTX-Video 2B 0.9.8 distilled (8-bit)",
        kLTXRepository,
        kLTXRevision,
        "LTXV Open Weights License 0.X; T5 encoder Apache License 2.0; RIFE MIT License",
        {licenceLTX(),
         importOnlyFile("ltxv-2b-0.9.8-distilled-q8.safetensors", 4579213306,
                        "0404544bffb2c3a1a6638fefcd378d333c3197a4dca4d7e79d00306e55d08262"),
         t5Encoder(),
         {"rife/model.safetensors", 22674262,
          "40bd5bdc9b41d22ad2fad79da325dcd68988a90d8b8e8fb7b67ed5eedebccf5f",
          Origin{"mlx-community/RIFE-4.25", "6b650eaa5664aab280119511fe944861491aa15e", "model.safetensors"},
          false}},
        "moravel-video-f506a8b16296"};
    return asset;
}

// Has no asset pack, so code that reads assetPack must cope with an empty value. The weights take
// 13278492903 bytes, more than the 4294967295 that 32 unsigned bits hold, so sizes must stay
// 64-bit wherever they are passed on.
const ImageModelAsset& ltxVideo13BPack() {
    static const ImageModelAsset asset{
        "ltx-video-13b-0.9.8-distilled-6bit",
        "LTX-Video 13B 0.9.8 distilled (6-bit)",
        kLTXRepository,
        kLTXRevision,
        "LTXV Open Weights License 0.X; T5 encoder Apache License 2.0",
        {licenceLTX(),
         importOnlyFile("ltxv-13b-0.9.8-distilled-q6.safetensors", 13278492903,
                        "6b2a6010627857084877ea39ab350c33d52c02d478de36be5eb8304ab3aba81d"),
         t5Encoder()},
        std::nullopt};
    return asset;
}

// None of the three files has an origin, so the record's revision pins them all.
const ImageModelAsset& depthPack() {
    // The public safetensors release, run on the layer library (the platform's compiled model
    // cannot run here); the row keeps its id, name and download package.
    static const ImageModelAsset asset{
        "depth-anything-v2-small-f16",
        "Depth Anything V2 Small",
        "depth-anything/Depth-Anything-V2-Small-hf",
        "5426e4f0f36572d16453bbda7a8389317b1bef99",
        "Apache License 2.0",
        {hubFile("model.safetensors", 99173660,
                 "3152477ce0d8d6978d76b995120de97cb5b928701fd0f817769f59e249a16b70"),
         hubFile("config.json", 950, "c56698d3643dde1f83ea2212759e6b31a22b8f827246a36dd007ee8a22b3ff75"),
         hubFile("preprocessor_config.json", 775,
                 "d41175c0d889477ca8fc67191e540faef14baf6275157b3fdecf78469e6bbf84")},
        "moravel-depth-789ae0661b6a"};
    return asset;
}

// With no asset pack, the hub is the one source the record names, and each of the five files can
// be fetched from it.
const ImageModelAsset& lanceAsset() {
    static const ImageModelAsset asset{
        "lance-3b-bf16",
        "Lance-3B",
        "mlx-community/Lance-3B-bf16",
        "5590eab019ab7c18bfce6b0c8dffa19f1d2052df",
        "Apache License 2.0",
        {hubFile("config.json", 1374, "41ee7faf09ce8b418755760a526fc60b0f5919b05a7ca5b606d6a9092c8a10e6"),
         hubFile("model.safetensors", 12371161016,
                 "9341dbc3ec8c26870d75024ea66bfdd6f300623aac017c5d33a4d5bb8dfed5f2"),
         hubFile("vae.safetensors", 1409401642,
                 "707e20bb83bdffff77774e04275d64b5ee8660f98390ce362538078d020b6807"),
         hubFile("vit.safetensors", 1337407631,
                 "4abfe7f4b7a22d2119a11ff678f6dbc8ff310d6a10f4a0e019ce87ae3c1721ee"),
         hubFile("tokenizer.json", 7031645,
                 "c0382117ea329cdf097041132f6d735924b697924d6f6fc3945713e96ce87539")},
        std::nullopt};
    return asset;
}

// The weights name the same repository as the record but another revision, which is why they are
// written out with an origin. Changing the record's revision moves the other five files and leaves
// the weights where they are.
const ImageModelAsset& pictureCheckPack() {
    static const ImageModelAsset asset{
        "clip-vit-base-patch32",
        "CLIP ViT-B/32",
        "openai/clip-vit-base-patch32",
        "3d74acf9a28c67741b2f4f2ea7635f0aaf6f0268",
        "MIT License",
        {{"model.safetensors", 605157884, "99d28a652e6ec46629ab7047a0ac82c69b1fe11e0ce672c43af65d3a9a3fc05d",
          Origin{"openai/clip-vit-base-patch32", "b33cedfd0df4e43b8238760678fcc89e1a0d38b3",
                 "model.safetensors"},
          false},
         hubFile("config.json", 4186, "b575ef3c36f2a057fa19e221650105052d61cc9c1a972ec15019c6261ec98770"),
         hubFile("preprocessor_config.json", 316,
                 "910e70b3956ac9879ebc90b22fb3bc8a75b6a0677814500101a4c072bd7857bd"),
         hubFile("tokenizer.json", 2224041,
                 "b556ac8c99757ffb677208af34bc8c6721572114111a6e0aaf5fa69ff0b8d842"),
         hubFile("vocab.json", 862328, "5047b556ce86ccaf6aa22b3ffccfc52d391ea4accdab9c2f2407da5b742d4363"),
         hubFile("merges.txt", 524657, "f526393189112391ce6f9795d4695f704121ce452c3aad1f5335cc41337eba85")},
        std::nullopt};
    return asset;
}

}  // namespace moravel::models
