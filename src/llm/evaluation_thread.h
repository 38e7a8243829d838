#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace moravel::llm {

// One long-lived thread on which every graph evaluation of a context runs. ggml computes on
// an OpenMP team that belongs to the calling thread and lives as long as that thread: calls
// from the compute pool's changing threads would leave a team of idle threads behind on each
// of them, and once libgomp manages more threads than there are cores it stops spinning at
// its barriers, which slows every later evaluation. One caller thread keeps one warm team.
// A reply hands over one evaluation per token: each side spins briefly where the other is
// about to be ready, so a token does not wait twice for a sleeping thread to be woken.
class EvaluationThread {
public:
    EvaluationThread();
    // Waits for the work in hand; the thread's OpenMP team ends with it.
    ~EvaluationThread();
    EvaluationThread(const EvaluationThread&) = delete;
    EvaluationThread& operator=(const EvaluationThread&) = delete;

    // A started call: the caller may do other work until wait(), which returns once the work
    // is done and throws what it threw. The destructor waits too (dropping an error), so the
    // work never outlives the caller's frame. Other callers wait their turn until then.
    class Pending {
    public:
        Pending(Pending&& other) noexcept;
        Pending& operator=(Pending&&) = delete;
        ~Pending();
        void wait();

    private:
        friend class EvaluationThread;
        explicit Pending(EvaluationThread* thread, std::unique_lock<std::mutex> turn)
            : thread_(thread), turn_(std::move(turn)) {}
        EvaluationThread* thread_;  // null once waited for, or when the work ran at once
        std::unique_lock<std::mutex> turn_;
        std::exception_ptr error_;
    };

    // Runs `work` on the thread and waits for it; what it throws reaches the caller. Callers
    // take turns; a call made from the thread itself runs at once. Allocates nothing.
    template <typename F>
    void run(F& work) {
        start(work).wait();
    }

    // Hands `work` to the thread and returns at once; `work` must live until the Pending is
    // waited for or destroyed. From the thread itself the work runs before start returns.
    template <typename F>
    [[nodiscard]] Pending start(F& work) {
        return startErased(&work, [](void* w) { (*static_cast<F*>(w))(); });
    }

private:
    Pending startErased(void* work, void (*call)(void*));
    void finish(Pending& pending);
    void loop();

    std::mutex callers_;  // one job at a time
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    void* work_ = nullptr;
    void (*call_)(void*) = nullptr;
    std::exception_ptr error_;
    // Written under lock_; read without it only by the short spins before a sleep.
    std::atomic<bool> posted_ = false;
    std::atomic<bool> finished_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::duration lastDuration_{};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moravel::llm
