#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace moravel::link {

// Bounds how many large text frames the host parses at once. A parsed message costs several
// times its text, and parsing one takes a while on the shared threads: a few phones sending
// large messages together could otherwise take memory and those threads without end. A large
// frame beyond the bound waits its turn, in arrival order, while its connection reads nothing
// more; small frames never wait.
class LargeMessageGate {
public:
    // Frames above this many bytes count as large.
    static constexpr std::size_t largeFrameBytes = std::size_t{1} << 20;
    // Large frames parsed at the same time, host-wide.
    static constexpr std::size_t largeParsesAtOnce = 1;

    // Holds one place while any copy of it lives; empty for a small frame.
    using Pass = std::shared_ptr<void>;
    // Must be quick and must not throw: it is called on whichever thread frees a place.
    using Then = std::function<void(Pass)>;

    explicit LargeMessageGate(std::size_t largeBytes = largeFrameBytes,
                              std::size_t atOnce = largeParsesAtOnce);
    ~LargeMessageGate();
    LargeMessageGate(const LargeMessageGate&) = delete;
    LargeMessageGate& operator=(const LargeMessageGate&) = delete;

    // Calls `then` with a pass for a frame of `bytes`: at once when it is small or a place is
    // free, otherwise when an earlier pass is dropped.
    void enter(std::size_t bytes, Then then);

    // Places taken and frames waiting (tests).
    std::size_t inUse() const;
    std::size_t waiting() const;

private:
    struct State;
    static Pass makePass(const std::shared_ptr<State>& state);
    static void leave(const std::shared_ptr<State>& state);

    const std::size_t largeBytes_;
    std::shared_ptr<State> state_;
};

}  // namespace moravel::link
