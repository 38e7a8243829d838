#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.h"

namespace moravel::runtime {

// Running tasks under a key (a request id), each with caller data (`Info`, such as the
// phone that asked). A task removes its own entry when it ends and never a newer entry
// that replaced it under the same key. The table must outlive the tasks started through it.
template <typename Key, typename Info = std::monostate>
class TaskTable {
public:
    struct Entry {
        Info info;
        TaskHandle task;
    };

    // Records `handle` under `key` (replacing any entry there) and starts `task` under it.
    // `onDone` runs after the entry is gone, with the outcome as in startTask.
    template <typename T, typename OnDone>
    void start(const Key& key, Info info, const TaskHandle& handle,
               boost::asio::awaitable<T> task, OnDone onDone) {
        put(key, std::move(info), handle);
        startTask(handle, std::move(task),
                  [this, key, handle, onDone = std::move(onDone)](std::exception_ptr error,
                                                                  auto&&... value) mutable {
                      removeOwn(key, handle);
                      onDone(error, std::forward<decltype(value)>(value)...);
                  });
    }

    // Records without starting; the caller starts the task and calls removeOwn at its end.
    void put(const Key& key, Info info, const TaskHandle& handle) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(key, Entry{std::move(info), handle});
    }

    // Removes the entry under `key` only when it still holds `handle`.
    bool removeOwn(const Key& key, const TaskHandle& handle) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second.task == handle)) return false;
        entries_.erase(it);
        return true;
    }

    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return entries_.count(key) != 0;
    }

    std::optional<Entry> find(const Key& key) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    std::size_t countWhere(const std::function<bool(const Key&, const Info&)>& matches) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [key, entry] : entries_)
            if (matches(key, entry.info)) ++count;
        return count;
    }

    // Cancels the task under `key`; the entry stays until the task ends.
    bool cancel(const Key& key) const {
        auto entry = find(key);
        if (!entry) return false;
        entry->task.cancel();
        return true;
    }

    // Cancels every task whose entry matches; entries stay until their tasks end.
    // Returns how many were asked to cancel.
    std::size_t cancelWhere(const std::function<bool(const Key&, const Info&)>& matches) const {
        std::vector<TaskHandle> chosen;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [key, entry] : entries_)
                if (matches(key, entry.info)) chosen.push_back(entry.task);
        }
        // Outside the lock: cancelling hands work to other executors.
        for (const auto& task : chosen) task.cancel();
        return chosen.size();
    }

    std::size_t cancelAll() const {
        return cancelWhere([](const Key&, const Info&) { return true; });
    }

private:
    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

}  // namespace moravel::runtime
