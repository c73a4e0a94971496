/*
 * Answers the AES-instruction question through the architecture header's cpu_reports_aes.
 */
#include "platform/arch.h"
#include "platform/platform.h"

// Always false off Linux, where arch.h's stub answers.
bool cpu_has_aes_instructions() { return cpu_reports_aes(); }
