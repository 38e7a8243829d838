/*
 * Registers three groups of tool families once per process; a caller arriving during the first
 * call waits until it has finished.
 */
#include "host/tool_catalog_wiring.h"

#include <mutex>

#include "tools/picture_arguments.h"
#include "tools/tool_families.h"
#include "tools/video_arguments.h"

namespace moravel::host {

void wireToolFamilies() {
    static std::once_flag wired;
    std::call_once(wired, [] {
        tools::provideToolFamilies();
        tools::provideImageToolFamily();
        tools::provideVideoToolFamily();
    });
}

}  // namespace moravel::host
