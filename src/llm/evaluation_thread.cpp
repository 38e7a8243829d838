#include "llm/evaluation_thread.h"

#include <utility>

namespace moravel::llm {

EvaluationThread::EvaluationThread() : thread_([this] { loop(); }) {}

EvaluationThread::~EvaluationThread() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void EvaluationThread::runErased(void* work, void (*call)(void*)) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        call(work);
        return;
    }
    std::lock_guard turn(callers_);
    std::unique_lock guard(lock_);
    work_ = work;
    call_ = call;
    error_ = nullptr;
    finished_ = false;
    wake_.notify_one();
    done_.wait(guard, [this] { return finished_; });
    work_ = nullptr;
    call_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void EvaluationThread::loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || call_ != nullptr; });
        if (call_ == nullptr) return;  // stopping, nothing in hand
        auto* const call = std::exchange(call_, nullptr);
        void* const work = work_;
        guard.unlock();
        std::exception_ptr error;
        try {
            call(work);
        } catch (...) {
            error = std::current_exception();
        }
        guard.lock();
        error_ = error;
        finished_ = true;
        done_.notify_one();
    }
}

}  // namespace moravel::llm
