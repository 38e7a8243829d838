/*
 * Turns pack.json into a SanaPackSettings and back. readSettings makes sure the file is there,
 * readJson reads and parses it, and decode takes the fields one by one, throwing at the first that
 * is absent or of the wrong type. encode writes the same twelve keys, so a key changed in one must
 * change in the other. readJson knows nothing of the settings and also reads the component
 * configurations for the pipeline.
 */
#include "sana/sana_pack_settings.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sana/config_json.h"

namespace moravel::sana {
namespace {

using nlohmann::json;

// at() throws json::out_of_range on an absent key, where operator[] on a const object would be
// undefined behaviour.
const json& member(const json& object, const char* key) {
    return object.at(key);
}

using config_json::integer;
using config_json::number;
using config_json::wrongType;

std::string text(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) wrongType(key, "a string", value);
    return value.get<std::string>();
}

}  // namespace

SanaPackSettings SanaPackSettings::decode(const json& json) {
    if (!json.is_object()) wrongType("pack.json", "an object", json);
    SanaPackSettings s;
    s.format = integer(json, "format");
    s.storageDType = text(json, "storageDType");
    s.textEncoderBits = integer(json, "textEncoderBits");
    s.transformerBits = integer(json, "transformerBits");
    s.groupSize = integer(json, "groupSize");
    // An empty array passes and gives an empty instruction; one element that is not a string
    // rejects the whole record.
    const auto& lines = member(json, "complexHumanInstruction");
    if (!lines.is_array()) wrongType("complexHumanInstruction", "an array of strings", lines);
    for (const auto& line : lines) {
        if (!line.is_string()) wrongType("complexHumanInstruction", "an array of strings", line);
        s.complexHumanInstruction.push_back(line.get<std::string>());
    }
    s.maxSequenceLength = integer(json, "maxSequenceLength");
    s.sigmaData = number(json, "sigmaData");
    s.maxTimestep = number(json, "maxTimestep");
    s.intermediateTimestep = number(json, "intermediateTimestep");
    s.guidanceScale = number(json, "guidanceScale");
    s.source = text(json, "source");
    // The caption keeps maxSequenceLength − 1 prompt rows after the first; none is no caption.
    if (s.maxSequenceLength < 1)
        throw SanaPackError::unexpected("pack.json: maxSequenceLength must be at least 1");
    return s;
}

nlohmann::json SanaPackSettings::encode() const {
    return {{"format", format},
            {"storageDType", storageDType},
            {"textEncoderBits", textEncoderBits},
            {"transformerBits", transformerBits},
            {"groupSize", groupSize},
            {"complexHumanInstruction", complexHumanInstruction},
            {"maxSequenceLength", maxSequenceLength},
            {"sigmaData", sigmaData},
            {"maxTimestep", maxTimestep},
            {"intermediateTimestep", intermediateTimestep},
            {"guidanceScale", guidanceScale},
            {"source", source}};
}

namespace SanaPack {

nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // Inserting an empty buffer sets failbit on content, not on in, so an empty file passes the
    // check below and is turned down by the parser.
    if (in) content << in.rdbuf();
    // A failed stream may leave errno at zero; EIO then stands in, so that the exception does not
    // carry the code for success.
    if (!in || in.bad())
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + path.string());
    return nlohmann::json::parse(content.str());
}

SanaPackSettings readSettings(const std::filesystem::path& root) {
    const auto path = root / "pack.json";
    std::error_code error;
    // The error_code overload does not throw: a folder of that name or a failed status query also
    // counts as missing.
    if (!std::filesystem::is_regular_file(path, error)) throw SanaPackError::missingFile("pack.json");
    return SanaPackSettings::decode(readJson(path));
}

}  // namespace SanaPack

}  // namespace moravel::sana
