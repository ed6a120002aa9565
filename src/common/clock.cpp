/*
 * Turns a calendar time into counts since 1970 by first finding its day number; the seconds count
 * takes the zone's offset off, the minute count leaves it in.
 */
#include "common/clock.h"

namespace {

// Days since 1970-01-01 of a civil date in the proleptic Gregorian calendar.
long days_from_civil(int year, int month, int day) {
    year -= month <= 2;
    long era = (year >= 0 ? year : year - 399) / 400;
    long year_of_era = year - era * 400;
    // The year runs from March here, so a leap day comes last: 1 March gives 0, 1 April (153 + 2)
    // / 5 = 31.
    long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

int64_t clock_unix_seconds(const RequestTime& now) {
    int64_t days = days_from_civil(now.year, now.month, now.day);
    return days * 86400 + now.hour * 3600 + now.minute * 60 + now.second - now.utc_offset_minutes * 60;
}

uint32_t clock_minute_number(const RequestTime& now) {
    long days = days_from_civil(now.year, now.month, now.day);
    return static_cast<uint32_t>(days * 1440 + now.hour * 60 + now.minute);
}
