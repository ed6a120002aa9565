#pragma once

#include <cstdint>

/// The local date and time of one moment, as the calendar shows it, with
/// the local zone's offset from UTC at that moment.
struct RequestTime {
    int year;     ///< Full year, such as 1995.
    int month;    ///< 1 to 12.
    int day;      ///< 1 to 31.
    int weekday;  ///< 0 (Sunday) to 6 (Saturday).
    int hour;     ///< 0 to 23.
    int minute;
    int second;
    int utc_offset_minutes = 0;  ///< Local time minus UTC: 60 for +0100, -330 for -0530.
};

/// Reads the local clock once.
RequestTime clock_local_now();

/// The minutes since 1970-01-01 00:00 of the calendar time `now` shows (its
/// zone not applied): a count that moves on with the clock and does not
/// repeat from one day to the next.
uint32_t clock_minute_number(const RequestTime& now);

/// The seconds since 1970-01-01 00:00 UTC of `now`, its zone's offset applied.
int64_t clock_unix_seconds(const RequestTime& now);
