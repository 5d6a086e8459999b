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
