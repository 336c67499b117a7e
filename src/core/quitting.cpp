/*
 * Holds the process-wide quit flag, which starts false.
 */
#include "core/quitting.h"

std::atomic<bool> g_quitting{false};
