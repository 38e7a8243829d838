#include "host/media_wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravel::host {
namespace {

namespace fs = std::filesystem;
using Part = media::HostMediaResidency::Part;

class HeldPipeline final : public media::HostResidentPipeline {
public:
    void release() noexcept override {}
};

TEST(ChatRoom, GivesTheMediaPipelinesBackOnlyWhenTheChatModelWouldNotFit) {
    constexpr std::int64_t model = 5'000'000'000;
    struct Row {
        std::optional<std::int64_t> available;
        bool released;
    };
    for (const auto& row : std::vector<Row>{
             {model + ChatRoom::headroomBytes - 1, true},
             {model + ChatRoom::headroomBytes, false},
             {std::nullopt, false},  // memory that cannot be read is not a reason to drop work
         }) {
        std::vector<std::string> lines;
        media::HostMediaResidency::Environment environment;
        environment.makeDrawing = [](const fs::path&) { return std::make_shared<HeldPipeline>(); };
        environment.availableMemory = [] { return std::optional<std::int64_t>(64'000'000'000); };
        environment.log = [&lines](std::string line) { lines.push_back(std::move(line)); };
        auto residency = media::HostMediaResidency::make(std::move(environment));
        residency->drawingPipeline("/packs/sana");
        ASSERT_TRUE(residency->isLoaded(Part::drawing));

        ChatRoom room([&] { return row.available; });
        room.makeRoom(model);  // before the residency exists: nothing to give back
        room.attach(residency);
        room.makeRoom(model);
        EXPECT_EQ(residency->isLoaded(Part::drawing), !row.released);
        EXPECT_EQ(lines, row.released ? std::vector<std::string>{"released the drawing models (a chat model needs "
                                                                 "the memory)"}
                                      : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace moravel::host
