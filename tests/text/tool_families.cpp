// The families above the assistant library are not linked into these tests: they are wired as
// empty lists, so the built-in catalog is the core and utility tools.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "assistant/tool_catalog.h"

namespace moravel::text {
namespace {

const std::vector<assistant::ToolDefinition>& noTools() {
    static const std::vector<assistant::ToolDefinition> none;
    return none;
}

class EmptyToolFamilies : public ::testing::Environment {
public:
    void SetUp() override {
        for (std::size_t i = 0; i < assistant::toolFamilyCount; ++i) {
            const auto family = static_cast<assistant::ToolFamily>(i);
            if (family == assistant::ToolFamily::core || family == assistant::ToolFamily::utility) continue;
            assistant::provideToolFamily(family, &noTools);
        }
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new EmptyToolFamilies);

}  // namespace
}  // namespace moravel::text
