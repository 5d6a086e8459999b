// A test switch for window tests that race a job: while the file named by
// the environment variable QF_TEST_HOLD_EXPORT (an export, with its delivery
// folder's lock taken) or QF_TEST_HOLD_TASK (a busy task: a Build, "Loading
// clip…") exists, that job waits at its start, on its own thread, until the
// file goes or the job is stopped or cancelled (Esc, the program's end), so
// a test acts while the job owns the project and then lets it go by
// removing the file. Without the
// variable nothing waits; with QF_TEST_HOLD_TASK_LABEL set, only a busy task
// whose label begins with it waits. A test build's switches only
// (TestSeams.h): the program as shipped never waits here. Worker threads.
#pragma once

#include <atomic>

inline constexpr const char* kHoldExportVariable = "QF_TEST_HOLD_EXPORT";
inline constexpr const char* kHoldTaskVariable = "QF_TEST_HOLD_TASK";
inline constexpr const char* kHoldTaskLabelVariable = "QF_TEST_HOLD_TASK_LABEL";
// A delivered file's write stalls after its first samples, as on a disk
// that stops answering, and does not hear the export's stop: the end's
// fallback for an export that cannot be stopped in time is tried with it.
inline constexpr const char* kStallExportWriteVariable = "QF_TEST_STALL_EXPORT_WRITE";
// The program's end waits here, once it has told later starts it is ending,
// so a window test can start another instance during the end.
inline constexpr const char* kHoldEndVariable = "QF_TEST_HOLD_END";
// The start-up clean-up of killed exports waits here before each recorded
// folder, as it would in a volume whose server stopped answering.
inline constexpr const char* kHoldCleanupVariable = "QF_TEST_HOLD_CLEANUP";
// The library's readers (the index load at start, a folder scan) wait here
// before they read, deaf to their stop, as in a folder on a volume whose
// server stopped answering.
inline constexpr const char* kHoldLibraryReadVariable = "QF_TEST_HOLD_LIBRARY_READ";
// The removal of an abandoned export's staged files waits here, deaf to
// every stop, as in a delivery folder whose volume stopped answering.
inline constexpr const char* kHoldAbandonVariable = "QF_TEST_HOLD_ABANDON";

// Waits while the file the variable names exists (at most ten minutes), or
// until cancel (when given) is set. label: the busy task's, matched against
// QF_TEST_HOLD_TASK_LABEL; null for an export.
void WaitWhileTestHolds(const char* variable, const std::atomic<bool>* cancel = nullptr, const char* label = nullptr);
