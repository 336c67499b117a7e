/*
 * Defines the quitting flag, atomic because any thread may read it.
 */
#include "shell/quitting.h"

std::atomic<bool> g_quitting{false};
