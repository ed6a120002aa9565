#pragma once

/// The local date and time of one moment, as the calendar shows it.
struct RequestTime {
    int year;     ///< Full year, such as 1995.
    int month;    ///< 1 to 12.
    int day;      ///< 1 to 31.
    int weekday;  ///< 0 (Sunday) to 6 (Saturday).
    int hour;     ///< 0 to 23.
    int minute;
    int second;
};

/// Reads the local clock once.
RequestTime clock_local_now();
