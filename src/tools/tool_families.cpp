#include "tools/tool_families.h"

namespace moravel::tools {

void provideToolFamilies() {
    // One assistant::provideToolFamily call per family file of this library, e.g.
    // provideToolFamily(ToolFamily::memory, &memoryToolDefinitions). No family is built here yet.
}

}  // namespace moravel::tools
