#pragma once

#include "guards/verdict.h"

/// Holds (answered as if mailed, never mailed) a submission whose honeypot
/// field `field`, the setting "Honeypot field", arrived holding more than
/// blanks (`filled`, as the decoding saw it). A person leaves the hidden
/// field empty; a bot that fills every field learns nothing from the answer.
Verdict honeypot_guard(const char* field, bool filled, FailReason* why);
