/*
 * Runs the pipeline once on a recorded case and measures how far its traced arrays and tokens lie
 * from the recorded ones. The run loads the reference arrays and the JSON case, drives an edit or
 * a drawing with a trace attached, then turns each array found on both sides into a stage with its
 * own tolerance. Token lists must agree exactly, while arrays are judged by their relative RMS
 * error. The report combines both verdicts, and the log callback receives a line for each stage
 * and each token mismatch as it is found.
 */
#include "lance/lance_parity.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "lance/lance_error.h"
#include "lance/lance_pipeline.h"
#include "lance/lance_weights.h"
#include "lance/source_image.h"

namespace moravel::lance::LanceParity {

namespace lance_parity_detail {

// The recorded case of reference.json.
struct ReferenceCase {
    std::string text;
    int size = 0;
    int steps = 0;
    std::uint64_t seed = 0;
    std::map<std::string, std::vector<std::int64_t>> tokens;
    // The whole parsed file is kept because an edit run later looks up "source" in it, a key that
    // drawing cases may omit.
    nlohmann::json document;
};

// Reads the file in binary mode, so the bytes arrive without line-ending translation. A failure to
// open and a failure while reading both become a system_error that names the file.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    return text.str();
}

// Accepts JSON integers that fit an int and gives nullopt for the rest, so 3000000000 and 5.0 are
// both refused. Unsigned values are tested as uint64 first, because a huge one read as int64 could
// come out negative and slip past the upper bound.
std::optional<int> intValue(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

// Parses the file, then checks each field before copying it, so a missing key or a wrong type ends
// in the same badWeights error. Malformed JSON is different: the parser's own exception passes
// through. Extra keys are ignored and stay reachable in the document.
ReferenceCase readCase(const std::filesystem::path& file) {
    ReferenceCase c;
    c.document = nlohmann::json::parse(readText(file));
    const auto incomplete = [] { return LanceError::badWeights("reference.json is incomplete"); };
    const nlohmann::json& root = c.document;
    if (!root.is_object()) throw incomplete();
    const auto field = [&](const char* key) -> const nlohmann::json& {
        const auto found = root.find(key);
        if (found == root.end()) throw incomplete();
        return *found;
    };
    const nlohmann::json& text = field("text");
    if (!text.is_string()) throw incomplete();
    c.text = text.get<std::string>();
    const auto size = intValue(field("size"));
    const auto steps = intValue(field("steps"));
    if (!size || !steps) throw incomplete();
    c.size = *size;
    c.steps = *steps;
    // A negative seed has no unsigned value: the reference is refused like an incomplete one.
    const nlohmann::json& seed = field("seed");
    if (!seed.is_number_integer() || (!seed.is_number_unsigned() && seed.get<std::int64_t>() < 0))
        throw incomplete();
    // The two branches keep the full 64-bit range: a seed above the int64 maximum is read as
    // unsigned and never passes through a signed type.
    c.seed = seed.is_number_unsigned() ? seed.get<std::uint64_t>()
                                       : static_cast<std::uint64_t>(seed.get<std::int64_t>());
    const nlohmann::json& tokens = field("tokens");
    if (!tokens.is_object()) throw incomplete();
    for (const auto& [name, list] : tokens.items()) {
        if (!list.is_array()) throw incomplete();
        std::vector<std::int64_t> ids;
        for (const auto& id : list) {
            if (!id.is_number_integer()) throw incomplete();
            ids.push_back(id.is_number_unsigned() ? static_cast<std::int64_t>(id.get<std::uint64_t>())
                                                  : id.get<std::int64_t>());
        }
        c.tokens.emplace(name, std::move(ids));
    }
    return c;
}

std::string number(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Takes an array of one element. MLX computes lazily, so the value has to be evaluated before
// item() can read it from a const array.
float scalar(const mx::array& a) {
    const mx::array f = mx::astype(a, mx::float32);
    mx::eval(f);
    return f.item<float>();
}

}  // namespace lance_parity_detail

using namespace lance_parity_detail;

// One token mismatch fails the report whatever the stages say. With no stages the verdict rests on
// the tokens alone.
bool Report::passed() const {
    return tokensMatch &&
           std::all_of(stages.begin(), stages.end(), [](const Stage& s) { return s.passed(); });
}

// The keys are names in the reference file. A tolerance of zero demands equal values, since a
// relRMS of 0 still satisfies the "at most" test.
const std::map<std::string, float>& tolerances() {
    static const std::map<std::string, float> table{{"noise", 0.0f},         {"src", 0.0f},
                                                    {"z_clean", 1e-5f},      {"solver0_out", 1e-5f},
                                                    {"final_latent", 0.01f}, {"image", 0.02f}};
    return table;
}

Stage compare(const mx::array& ours, const mx::array& reference, const std::string& name, bool isPicture,
              float tolerance) {
    if (ours.shape() != reference.shape())
        throw LanceError::badWeights(name + ": shape " + nn::shapeText(ours.shape()) + " vs reference " +
                                     nn::shapeText(reference.shape()));
    const mx::array r = mx::astype(reference, mx::float32);
    // Both sides become float32 before subtracting. In uint8, the type of the traced picture, 3
    // minus 5 would wrap to 254 instead of giving -2.
    const mx::array d = mx::subtract(mx::astype(ours, mx::float32), r);
    Stage stage;
    stage.name = name;
    stage.tolerance = tolerance;
    stage.maxAbs = scalar(mx::max(mx::abs(d)));
    const float rms = scalar(mx::sqrt(mx::mean(mx::square(d))));
    const float refRMS = scalar(mx::sqrt(mx::mean(mx::square(r))));
    // An all-zero reference has no scale to divide by, so the absolute RMS stands in for the
    // relative one. A NaN in either array leads to a NaN here, which fails the stage because NaN
    // is not at most any tolerance.
    stage.relRMS = refRMS > 0 ? rms / refRMS : rms;
    // The peak is 255, so an rms of 2.55 gives 20·log10(100) = 40 dB. The floor of 1e-6 avoids a
    // division by zero and caps identical pictures at about 168 dB.
    if (isPicture) stage.psnr = 20.0f * std::log10(255.0f / std::max(rms, 1e-6f));
    return stage;
}

std::string logLine(const Stage& stage) {
    std::string line = stage.passed() ? "ok  " : "FAIL";
    line += " " + stage.name + ": maxAbs " + number(stage.maxAbs) + " relRMS " + number(stage.relRMS);
    if (stage.psnr) line += " PSNR " + number(*stage.psnr) + " dB";
    line += " (tolerance " + number(stage.tolerance) + ")";
    return line;
}

Report run(const std::string& mode, const std::filesystem::path& modelDirectory,
           const std::filesystem::path& referenceDirectory, LanceQuantization quantization,
           const std::function<void(const std::string&)>& log) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const nn::WeightMap reference = LanceWeights::load(referenceDirectory / "reference.safetensors");
    const ReferenceCase recorded = readCase(referenceDirectory / "reference.json");

    LancePipeline pipeline(modelDirectory, quantization, LancePipeline::Residency::resident);
    LanceTrace trace;
    const auto never = [] { return false; };
    // Timing starts after the pipeline is constructed, but weights load on demand inside the run,
    // so their loading counts towards the seconds.
    const auto start = std::chrono::steady_clock::now();
    if (mode == "edit") {
        const auto source = recorded.document.find("source");
        if (source == recorded.document.end() || !source->is_string())
            throw LanceError::badWeights("reference.json lacks source");
        SourceImage::RGBPixels picture = SourceImage::loadFile(source->get<std::string>());
        pipeline.edit({recorded.text, std::move(picture.bytes), picture.width, picture.height, recorded.size,
                       recorded.size, recorded.seed, recorded.steps, 4.0f, 3.5f, false},
                      &trace, {}, never);
    } else {
        pipeline.generate(
            {recorded.text, recorded.size, recorded.size, recorded.seed, recorded.steps, 4.0f, 3.5f}, &trace,
            {}, never);
    }
    Report report;
    report.mode = mode;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    report.tokensMatch = true;
    for (const std::string name : {"cond", "uncond"}) {
        const auto oursFound = trace.tokens.find(name);
        const std::vector<std::int32_t> ours =
            oursFound != trace.tokens.end() ? oursFound->second : std::vector<std::int32_t>{};
        const auto theirs = recorded.tokens.find(name);
        // The sizes are compared first because std::equal is given just the start of the second
        // list and would otherwise read past its end. A list absent from the reference counts as a
        // mismatch, even when ours is empty.
        const bool same = theirs != recorded.tokens.end() && theirs->second.size() == ours.size() &&
                          std::equal(ours.begin(), ours.end(), theirs->second.begin());
        if (!same) {
            say("TOKENS " + name + " differ: ours " + std::to_string(ours.size()) + ", reference " +
                std::to_string(theirs != recorded.tokens.end() ? theirs->second.size() : 0));
            report.tokensMatch = false;
        }
    }

    // (reference name, our name), our arrays in ascending order, then the two cached velocities.
    std::vector<std::pair<std::string, std::string>> pairs;
    // The trace is an ordered map, so stages come out by name and not in the order they were
    // computed. The first-step velocities can be compared twice, once under their own names and
    // once against the "_cached" recordings.
    for (const auto& [name, array] : trace.arrays) pairs.emplace_back(name, name);
    pairs.emplace_back("v_cond0_cached", "v_cond0");
    pairs.emplace_back("v_uncond0_cached", "v_uncond0");
    for (const auto& [referenceName, ourName] : pairs) {
        const auto theirs = reference.find(referenceName);
        const auto ours = trace.arrays.find(ourName);
        // A name held by one side alone produces no stage and no log line, so a reference may
        // record fewer arrays than the trace.
        if (theirs == reference.end() || ours == trace.arrays.end()) continue;
        const auto tolerance = tolerances().find(referenceName);
        Stage stage = compare(ours->second, theirs->second, referenceName, referenceName == "image",
                              tolerance != tolerances().end() ? tolerance->second : defaultTolerance);
        say(logLine(stage));
        report.stages.push_back(std::move(stage));
    }
    // Drops the resident components once the comparisons have finished with the traced arrays.
    pipeline.release();
    return report;
}

}  // namespace moravel::lance::LanceParity
