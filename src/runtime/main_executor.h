#pragma once

#include <functional>

namespace moravel::runtime {

// The main thread, where the controller and the views live. Services post to it and
// never call into it directly. The tray build runs it on the GUI event loop.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;

    // Queues `work` to run on the main thread; callable from any thread.
    virtual void post(std::function<void()> work) = 0;
    // True on the thread that runs the main loop.
    virtual bool isMainThread() const = 0;
};

}  // namespace moravel::runtime
