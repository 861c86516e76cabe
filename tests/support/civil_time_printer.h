#pragma once

#include <ostream>

#include "base/calendar.h"

// Lets test failures show a civil time's fields.
inline void PrintTo(const CivilTime& t, std::ostream* os) {
  *os << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":"
      << t.second << "." << t.nanosecond;
}
