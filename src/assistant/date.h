#pragma once

#include <chrono>
#include <compare>

namespace moravel::assistant {

// An instant, held as seconds since 2001-01-01 00:00:00 UTC: the form in which dates travel
// on the phone link, kept as is so that a date reads back as exactly the same instant.
struct Date {
  // 2001-01-01 00:00:00 UTC in seconds since 1970.
  static constexpr double referenceDateUnixSeconds = 978'307'200.0;

  double secondsSinceReferenceDate = 0;

  static Date from(std::chrono::system_clock::time_point when) {
    return Date{std::chrono::duration<double>(when.time_since_epoch()).count() - referenceDateUnixSeconds};
  }

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace moravel::assistant
