// The frame driver's file-dialog step for tests that draw nothing while a
// dialog is up (ui/FileDialogRequests.h).
#pragma once

// Waits for the open dialog to close, then serves its answer as a later
// frame would. Returns at once when no dialog is open.
void FinishFileDialog();
