#pragma once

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
class EvaluationThread {
public:
    EvaluationThread();
    // Waits for the work in hand; the thread's OpenMP team ends with it.
    ~EvaluationThread();
    EvaluationThread(const EvaluationThread&) = delete;
    EvaluationThread& operator=(const EvaluationThread&) = delete;

    // Runs `work` on the thread and waits for it; what it throws reaches the caller. Callers
    // take turns; a call made from the thread itself runs at once. Allocates nothing.
    template <typename F>
    void run(F& work) {
        runErased(&work, [](void* w) { (*static_cast<F*>(w))(); });
    }

private:
    void runErased(void* work, void (*call)(void*));
    void loop();

    std::mutex callers_;  // one job at a time
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    void* work_ = nullptr;
    void (*call_)(void*) = nullptr;
    std::exception_ptr error_;
    bool finished_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moravel::llm
