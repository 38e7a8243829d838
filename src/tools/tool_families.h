#pragma once

#include "assistant/schema_builders.h"
#include "assistant/tool_catalog.h"

// The tool families that the phone carries out besides the core and utility tools. Each
// family file gives a list function named after the family (phoneActionToolDefinitions,
// memoryToolDefinitions, …) that builds its list once and returns the same list after, and
// writes its schemas with the shared building blocks below.
namespace moravel::tools {

using assistant::dateTimePropertySchema;
using assistant::enumPropertySchema;
using assistant::objectSchema;
using assistant::stringPropertySchema;
using assistant::ToolDefinition;
using assistant::ToolFamily;
using assistant::ToolRisk;

// Hands the list function of every family of this library to the tool catalog. Call once
// at start-up, before anything reads the catalog; the catalog never changes once built.
void provideToolFamilies();

}  // namespace moravel::tools
