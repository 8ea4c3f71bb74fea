// The console's interrupt key (Ctrl+C, and Ctrl+Break on Windows) as the system delivers it:
// a SIGINT taken by a signalfd watcher on POSIX systems, a console control event on Windows.
// Either way the process is not ended; a watcher thread of this layer calls one function for
// each interrupt instead.
#pragma once

namespace zelvo {

// Starts the watcher thread that calls on_interrupt for every interrupt from then on. Call
// once, before any other thread starts (POSIX threads inherit the signal mask set here).
// False when the system gives no such route; the key then ends the process as by default.
bool route_console_interrupts(void (*on_interrupt)());

// Whether an interrupt has arrived that the watcher has not yet handed to on_interrupt. The
// watcher calls on_interrupt before the interrupt stops being pending, so at every moment
// after the key is pressed it is pending, being handled, or handled.
bool console_interrupt_pending();

}  // namespace zelvo
