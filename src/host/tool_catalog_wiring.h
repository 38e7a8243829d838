#pragma once

namespace moravel::host {

// Hands every tool family that lives above the assistant library (phone features, pictures,
// videos) to the tool catalog. Each program and test binary that reads the catalog calls it
// once at start, before the first read; later calls do nothing.
void wireToolFamilies();

}  // namespace moravel::host
