#pragma once

#include <compare>

namespace moravel::assistant {

// An instant, held as seconds since 2001-01-01 00:00:00 UTC: the form in which dates travel
// on the phone link, kept as is so that a date reads back as exactly the same instant.
struct Date {
  double secondsSinceReferenceDate = 0;

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace moravel::assistant
