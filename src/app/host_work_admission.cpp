/*
 * Keeps ordinary work and maintenance apart with one mutex, a counter and a flag: admitting work
 * needs the flag down, and raising the flag needs the counter at zero.
 */
#include "app/host_work_admission.h"

namespace moravel::app {

wire::HostError HostWorkAdmission::busyError() {
    return wire::HostError(wire::HostErrorCode::busy,
                           "This Mac is updating its downloads. Try again when it finishes.");
}

void HostWorkAdmission::admit() {
    {
        std::lock_guard guard(lock_);
        if (!maintaining_) {
            ++work_;
            return;
        }
    }
    // Thrown after the guard's scope has closed, so the error is built without holding the lock.
    throw busyError();
}

void HostWorkAdmission::release() {
    std::lock_guard guard(lock_);
    --work_;
}

bool HostWorkAdmission::beginMaintenance() {
    std::lock_guard guard(lock_);
    // Test and set share one lock; otherwise a unit could be admitted between seeing work_ at 0
    // and raising the flag.
    if (maintaining_ || work_ != 0) return false;
    maintaining_ = true;
    return true;
}

void HostWorkAdmission::endMaintenance() {
    std::lock_guard guard(lock_);
    maintaining_ = false;
}

std::int64_t HostWorkAdmission::work() const {
    std::lock_guard guard(lock_);
    return work_;
}

bool HostWorkAdmission::maintaining() const {
    std::lock_guard guard(lock_);
    return maintaining_;
}

}  // namespace moravel::app
