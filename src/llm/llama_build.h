#pragma once

#include <string_view>

namespace moravel::llm {

// The llama.cpp release the host is built against: its build number and commit. The source
// package carries no git history, so the number is written here; the build checks the commit
// against the installed library's (llama_backend.cpp).
inline constexpr std::string_view llamaBuildNumber = "b12651";
inline constexpr std::string_view llamaBuildCommit = "f5e6915";

}  // namespace moravel::llm
