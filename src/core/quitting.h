#pragma once

#include <atomic>

// Set once, right after the message loop returns: from then on nothing is posted to the page.
extern std::atomic<bool> g_quitting;
