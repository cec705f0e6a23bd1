// SIGINT and SIGTERM for a run that stops in order.
#pragma once

// The first SIGINT or SIGTERM goes to handler; a second one ends the process
// at once (the default action is back by then).
void catch_interrupts(void (*handler)(int));
