// The preferences file (least form: see Preferences.h).
#include "presets/Preferences.h"

void LoadPrefs() {}
void SavePrefs() {}
