#pragma once

#include <memory>

#include "models/host_models.h"
#include "runtime/thread_pools.h"
#include "text/chat_engine.h"

namespace moravel::text {

// What a lease's work receives: the model's engine, reserved for it until the lease ends.
struct HostEngineLease {
    std::shared_ptr<ChatEngine> engine;
    models::HostModel model;  // as the pool knew it when the lease began
    double loadSeconds = 0;   // spent loading for this lease; 0 when reused
    runtime::ComputePool* compute = nullptr;  // where the work runs the engine's blocking calls
};

}  // namespace moravel::text
