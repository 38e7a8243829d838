#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "wire/host_error.h"

namespace moravel::app {

// Counts the units of work in flight and closes the door to new work while the download
// manager removes model files. One per process, shared by the services.
class HostWorkAdmission {
public:
    // What a phone is told while files are being removed.
    static wire::HostError busyError();

    // Takes one unit of work, or throws busyError() (changing nothing) while maintaining.
    void admit();
    // Gives one unit back.
    void release();
    // Starts a removal: false, changing nothing, while any unit is admitted or another
    // removal runs.
    bool beginMaintenance();
    void endMaintenance();

    std::int64_t work() const;
    bool maintaining() const;

    // One admitted unit, released when the guard goes, on every path.
    class Unit {
    public:
        Unit() = default;
        explicit Unit(HostWorkAdmission& admission) : admission_(&admission) {}
        Unit(Unit&& other) noexcept : admission_(other.admission_) { other.admission_ = nullptr; }
        Unit& operator=(Unit&& other) noexcept {
            if (this != &other) {
                reset();
                admission_ = other.admission_;
                other.admission_ = nullptr;
            }
            return *this;
        }
        ~Unit() { reset(); }
        void reset() {
            if (admission_ != nullptr) std::exchange(admission_, nullptr)->release();
        }
        explicit operator bool() const { return admission_ != nullptr; }

    private:
        HostWorkAdmission* admission_ = nullptr;
    };

    // admit() wrapped in a guard.
    [[nodiscard]] Unit admitUnit() {
        admit();
        return Unit(*this);
    }

private:
    mutable std::mutex lock_;
    std::int64_t work_ = 0;
    bool maintaining_ = false;
};

}  // namespace moravel::app
