#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

// One-shot gate between a callback that delivers a result and an asynchronous caller that
// awaits it. The phone drives it; the host carries its state only.
namespace moravel::tools {

template <typename T>
struct CallbackGate {
    using Outcome = std::variant<T, std::exception_ptr>;

    std::mutex lock;  // guards the three fields below
    std::optional<std::function<void(Outcome)>> continuation;
    std::optional<Outcome> pending;
    bool finished = false;
};

}  // namespace moravel::tools
