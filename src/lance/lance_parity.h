#pragma once

#include <mlx/mlx.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lance/lance_loader.h"

// A developer tool: one traced Lance run on a recorded case, compared stage by stage with
// reference arrays and tokens under fixed tolerances.
namespace moravel::lance::LanceParity {

namespace mx = mlx::core;

struct Stage {
    std::string name;
    float maxAbs = 0;
    float relRMS = 0;
    std::optional<float> psnr;  // the picture only
    float tolerance = 0;

    bool passed() const { return relRMS <= tolerance; }
};

struct Report {
    std::string mode;
    bool tokensMatch = false;
    std::vector<Stage> stages;
    double seconds = 0;

    bool passed() const;
};

inline constexpr float defaultTolerance = 1e-4f;
// The largest accepted relRMS by array name; other names get defaultTolerance.
const std::map<std::string, float>& tolerances();

// mode "edit" edits the reference's source picture; any other mode draws. The reference folder
// holds reference.safetensors and reference.json. Each compared stage and each token mismatch
// is one log line. Throws LanceError for a missing or incomplete reference, and the pipeline's
// and the comparison's errors.
Report run(const std::string& mode, const std::filesystem::path& modelDirectory,
           const std::filesystem::path& referenceDirectory, LanceQuantization quantization,
           const std::function<void(const std::string&)>& log);

// ours against the reference in float32; throws LanceError::badWeights "<name>: shape [..] vs
// reference [..]" when the shapes differ.
Stage compare(const mx::array& ours, const mx::array& reference, const std::string& name, bool isPicture,
              float tolerance);

// "ok  " or "FAIL", the name, maxAbs, relRMS, the PSNR when present, and the tolerance.
std::string logLine(const Stage& stage);

}  // namespace moravel::lance::LanceParity
