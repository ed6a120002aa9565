/*
 * Turns a filled honeypot field into a Hold verdict whose log reason quotes the field's name.
 */
#include "guards/honeypot.h"

#include "common/log.h"

Verdict honeypot_guard(const char* field, bool filled, FailReason* why) {
    if (!filled)
        return verdict_pass();
    char shown[128];
    log_quote(shown, sizeof shown, field);
    fail_reason_format(why, "honeypot field %s filled", shown);
    return {VerdictKind::Hold, Outcome::Held};
}
