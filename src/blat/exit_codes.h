#pragma once

#include <sysexits.h>

// The sysexits values the mailer ends with, so that a caller can tell a
// failure worth retrying (75) from one that is not.
constexpr int kExitSent = EX_OK;
constexpr int kExitUsage = EX_USAGE;
constexpr int kExitBadAddress = EX_DATAERR;
constexpr int kExitNoInput = EX_NOINPUT;
constexpr int kExitUnavailable = EX_UNAVAILABLE;
constexpr int kExitTemporary = EX_TEMPFAIL;
constexpr int kExitProtocol = EX_PROTOCOL;
constexpr int kExitConfig = EX_CONFIG;
