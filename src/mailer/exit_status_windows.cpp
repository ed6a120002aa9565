/*
 * Knows no exit status, so the log shows the bare number.
 */
#include "mailer/exit_status.h"

const char* mailer_status_meaning(int) {
    return nullptr;
}
