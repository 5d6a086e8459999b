// Bringing the engine up to date for one event after its layers changed:
// repack, prepare the engine as a pass does, re-render that event's blocks.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Document.h"

#include <cstdint>

// Works on the given engine and document (sample rate: the preference
// "projectSampleRate").
void IncrementalRebuild(AudioEngine& engine, Document& document, int32_t event);
// gAudioEngine and gDocument.
void IncrementalRebuild(int32_t event);
