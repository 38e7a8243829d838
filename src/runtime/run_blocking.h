#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/thread_pools.h"

namespace moravel::runtime {
namespace detail {

class InitiateBlocking {
public:
    explicit InitiateBlocking(PoolExecutor pool) : pool_(pool) {}

    template <typename Handler, typename F>
    void operator()(Handler&& handler, F&& fn) const {
        // The awaiting coroutine's executor (its strand) is kept alive and resumed on; the
        // guard travels back with the result so the compute thread keeps no hold on it.
        auto executor = boost::asio::get_associated_executor(handler);
        std::optional<Strand> strand;
        if constexpr (std::is_same_v<decltype(executor), boost::asio::any_io_executor>)
            strand = concreteStrand(executor);
        auto work = boost::asio::make_work_guard(executor);
        // An awake pool thread could otherwise finish the job, and the pool be destroyed, while
        // this thread is still inside the post waking the pool's threads.
        postFromOutside(pool_, [handler = std::forward<Handler>(handler), fn = std::forward<F>(fn),
                                work = std::move(work), strand = std::move(strand)]() mutable {
            using R = std::invoke_result_t<std::decay_t<F>&>;
            std::exception_ptr error;
            std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            auto deliver = [&](const auto& target) {
                postFromOutside(target, [handler = std::move(handler), error, value = std::move(value),
                                         work = std::move(work)]() mutable {
                    work.reset();
                    if constexpr (std::is_void_v<R>)
                        std::move(handler)(error);
                    else
                        std::move(handler)(error, std::move(value));
                });
            };
            if (strand) {
                deliver(*strand);
            } else {
                auto target = work.get_executor();
                deliver(target);
            }
        });
    }

private:
    PoolExecutor pool_;
};

}  // namespace detail

// Runs `fn` on the compute pool and resumes the awaiting coroutine on its own executor
// with the result; the awaiter's strand stays free meanwhile. An exception from `fn`
// reaches the awaiter. The work is never abandoned halfway, so `fn` may refer to the
// awaiter's locals; to stop it early, let it poll a CancellationFlag.
//
// g++ 12 destroys an aggregate temporary, such as a lambda that captures a string or a
// shared_ptr by value, twice when it stands inside a co_await expression. Name such a
// lambda first and pass it with std::move; lambdas that capture only references are safe.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> runBlocking(ComputePool& pool,
                                                                           F fn) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    detail::InitiateBlocking initiate(pool.executor());
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                             void(std::exception_ptr)>(
            std::move(initiate), boost::asio::use_awaitable, std::move(fn));
    } else {
        std::optional<R> value = co_await boost::asio::async_initiate<
            const boost::asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
            std::move(initiate), boost::asio::use_awaitable, std::move(fn));
        co_return std::move(*value);
    }
}

}  // namespace moravel::runtime
