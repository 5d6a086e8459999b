// The frame driver's video requests, taken once per frame in this order:
// the unload request, the synchronous load of a project's video, starting
// an open on the background thread (dialog, drop), and taking over a
// finished background open. UI thread.
#pragma once

struct Document;
struct UIState;

void ServeVideoRequests(UIState& ui, Document& document);

// Joins the background open thread (shutdown, before a project is replaced).
void JoinVideoOpenThread();

// Loads the video libraries on a worker, the first time only, so that the
// first open finds them ready; start-up calls it once the window shows.
// UI thread.
void StartVideoLibraryLoad();

// Joins that worker (shutdown). UI thread.
void JoinVideoLibraryLoad();
