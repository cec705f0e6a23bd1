// SIGINT and SIGTERM for a run that stops in order.
#pragma once

#include <atomic>

// The first SIGINT or SIGTERM goes to handler; a second one ends the process
// at once (the default action is back by then).
void catch_interrupts(void (*handler)(int));

// Set by request_interrupt (lock-free, so safe in a handler): the run stops
// handing out pairs, the work of a pair polls it and stops, and the pair is
// then matched again by a resumed run.
std::atomic<bool>& interrupt_requested();

// The handler for catch_interrupts that sets interrupt_requested().
extern "C" void request_interrupt(int signal);
