#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sana/sana_pack_error.h"

namespace moravel::sana {

// "pack.json": how a pack was made and the sampler's constants. Decoding needs all twelve keys,
// the four with initial values included; the initial values only serve a record made in code.
struct SanaPackSettings {
    int format = 0;
    std::string storageDType;
    int textEncoderBits = 0;
    int transformerBits = 0;
    int groupSize = 0;
    std::vector<std::string> complexHumanInstruction;
    int maxSequenceLength = 0;
    float sigmaData = 0.5f;
    float maxTimestep = 1.5708f;
    float intermediateTimestep = 1.3f;
    float guidanceScale = 4.5f;
    std::string source;

    // A missing key or a value of another JSON type throws nlohmann's error; unknown keys are
    // ignored. A maxSequenceLength below 1 throws SanaPackError::unexpected.
    static SanaPackSettings decode(const nlohmann::json& json);
    nlohmann::json encode() const;
    bool operator==(const SanaPackSettings&) const = default;
};

namespace SanaPack {

// root/"pack.json" decoded; SanaPackError::missingFile("pack.json") when the file is absent.
SanaPackSettings readSettings(const std::filesystem::path& root);

// A pack file parsed as JSON; read and parse errors propagate.
nlohmann::json readJson(const std::filesystem::path& path);

}  // namespace SanaPack

}  // namespace moravel::sana
