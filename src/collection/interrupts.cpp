/*
 * Installs a one-shot handler for SIGINT and SIGTERM; request_interrupt, made for it, does no more
 * than set an atomic flag.
 */
#include "collection/interrupts.h"

#include <csignal>

void catch_interrupts(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restores the default action as the handler is entered.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::atomic<bool>& interrupt_requested() {
    static std::atomic<bool> requested{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    return requested;
}

extern "C" void request_interrupt(int) { interrupt_requested().store(true, std::memory_order_relaxed); }
