#include "host/tool_catalog_wiring.h"

#include <mutex>

#include "image/picture_arguments.h"
#include "longvideo/video_arguments.h"
#include "tools/tool_families.h"

namespace moravel::host {

void wireToolFamilies() {
    static std::once_flag wired;
    std::call_once(wired, [] {
        tools::provideToolFamilies();
        image::provideImageToolFamily();
        longvideo::provideVideoToolFamily();
    });
}

}  // namespace moravel::host
