#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace moravel::app {

// Writes one line to the system log and appends it, time-stamped, to "host.log" in the
// state folder. Returns at once and never fails: the file is written by a background
// writer, and any file problem only costs the file copy of the line.
void hostLog(std::string message);

// The file that hostLog appends to: $XDG_STATE_HOME/MoravelHost/host.log.
std::filesystem::path hostLogFilePath();

// Blocks until every line that hostLog queued before the call is in the file (tests and
// orderly tools only; the host itself never waits for its log).
void flushHostLog();

// "2026-03-07T09:05:01Z": UTC, no fraction of a second.
std::string hostLogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace moravel::app
