#pragma once

#include <string_view>

namespace moravel::platform {

// The application's identifier, used as the system log's ident.
inline constexpr std::string_view applicationIdentifier = "com.vestrandforge.pocketlex.moravelhost";
// The category of the host's log lines.
inline constexpr std::string_view hostLogCategory = "host";

// Writes one line to the system log (syslog(3), LOG_USER, info level) under the
// application's identifier, tagged with the category. Opens the log on first use
// (LOG_PID|LOG_NDELAY, never LOG_CONS). Never blocks the caller on a missing or slow log
// daemon beyond the datagram send; drops the line when nobody listens. Safe from any thread.
void systemLog(std::string_view message, std::string_view category = hostLogCategory);

}  // namespace moravel::platform
