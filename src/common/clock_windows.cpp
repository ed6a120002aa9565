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
    return t;
}
