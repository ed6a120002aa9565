/*
 * Puts the mailer's exit status into words for the log and lets mail_handoff pass attachment
 * names.
 */
#include "mailer/mailer_kind.h"

// The project's blat ends with the sysexits values.
const char* mailer_status_meaning(int status) {
    switch (status) {
    case 64:
        return "usage error";
    case 65:
        return "bad address";
    case 66:
        return "input not readable";
    case 69:
        return "permanent failure";
    case 75:
        return "temporary failure";
    case 76:
        return "protocol failure, outcome unknown";
    case 78:
        return "configuration error";
    // For other values, such as 1, mail_handoff logs the number alone.
    default:
        return nullptr;
    }
}

bool mailer_names_attachments() {
    return true;
}
