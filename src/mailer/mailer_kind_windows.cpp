/*
 * Explains no exit status and keeps "-attachname" off the command line.
 */
#include "mailer/mailer_kind.h"

const char* mailer_status_meaning(int) {
    return nullptr;
}

bool mailer_names_attachments() {
    return false;
}
