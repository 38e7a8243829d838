#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace moravel::platform {

// How much physical memory the whole process uses, from the kernel's accounting in
// /proc/self/status: the footprint is what the process itself holds in memory or swap
// (RssAnon + RssShmem + VmSwap, see ProcessMemory), the peak the highest resident size since
// the process started (VmHWM), never below the footprint.
class ProcessFootprint {
public:
    struct Reading {
        std::uint64_t footprint = 0;
        std::uint64_t peak = 0;
        bool operator==(const Reading&) const = default;
    };

    // (0, 0) when the status cannot be read.
    static Reading current();

    // The current footprint alone; nullopt when it cannot be read. The sampler's source.
    using Source = std::function<std::optional<std::uint64_t>()>;
    static std::optional<std::uint64_t> currentFootprint();

    // Polls the footprint on a thread of its own and keeps the largest value seen until stopped.
    // The thread ends by itself after stop() (or when the sampler is destroyed) within one interval.
    class Sampler {
    public:
        explicit Sampler(double interval, Source source = currentFootprint);
        ~Sampler();
        Sampler(const Sampler&) = delete;
        Sampler& operator=(const Sampler&) = delete;

        // The largest footprint seen, including one last reading taken now, in bytes.
        std::uint64_t stop();

    private:
        struct State;
        std::shared_ptr<State> state_;
    };
};

}  // namespace moravel::platform
