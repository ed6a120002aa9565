#include "common/clock.h"

#include <windows.h>

RequestTime clock_local_now() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    RequestTime t;
    t.year = local.wYear;
    t.month = local.wMonth;
    t.day = local.wDay;
    t.weekday = local.wDayOfWeek;
    t.hour = local.wHour;
    t.minute = local.wMinute;
    t.second = local.wSecond;
    // The bias is UTC minus local time, in minutes, plus the part that
    // daylight saving time adds when it is in force.
    TIME_ZONE_INFORMATION zone{};
    LONG bias = 0;
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_DAYLIGHT:
        bias = zone.Bias + zone.DaylightBias;
        break;
    case TIME_ZONE_ID_STANDARD:
        bias = zone.Bias + zone.StandardBias;
        break;
    case TIME_ZONE_ID_UNKNOWN:
        bias = zone.Bias;
        break;
    default:
        break;
    }
    t.utc_offset_minutes = static_cast<int>(-bias);
    return t;
}
