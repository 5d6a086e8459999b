// The preferences file: every preference is a field of UIState (and a few
// other records); LoadPrefs reads them all, SavePrefs writes them all.
// FIXME: least form so the shell links; reads and writes nothing yet.
#pragma once

// Reads the preferences. UI thread, once, on the first frame.
void LoadPrefs();
// Writes every preference. UI thread.
void SavePrefs();
