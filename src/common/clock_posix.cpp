/*
 * Fills a RequestTime from one reading of the system clock, so its fields agree.
 */
#include "common/clock.h"

#include <ctime>

RequestTime clock_local_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    RequestTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.weekday = local.tm_wday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    // tm_gmtoff counts seconds east of UTC: 3600 becomes 60.
    t.utc_offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
    return t;
}
