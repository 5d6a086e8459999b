// Waiting for a file dialog's answer (see FileDialogWaits.h).
#include "support/FileDialogWaits.h"

#include "ui/FileDialogRequests.h"

#include <chrono>
#include <thread>

void FinishFileDialog() {
    // The answer is served by the frame thread's step once the worker has it.
    while (FileDialogOpen() && !ServeFileDialog())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
