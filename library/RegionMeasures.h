// Brightness and region level measures of single sounds: the brightness of a
// sound (from the libraries, or by analysing it), and two measures of a
// region inside a sound file that the build's region choice uses: where its
// level first reaches a fifth of its loudest millisecond (the onset), and
// where its loudest frame lies. Pure functions of their inputs and the files
// they read; any thread.
#pragma once

#include "library/SfxLibrary.h"

#include <string>
#include <vector>

// Brightness 0..1 of the first library sound whose fileId (non-empty) or path
// matches; without a match -1 when analyse is false, else the brightness an
// analysis of the file finds (0.5 when it fails). libraries may be null.
float MeasureSoundBrightness(const std::string& path, const std::string& fileId,
                             const std::vector<SfxLibrary>* libraries, bool analyse);

// Seconds from start to the first 1 ms window (at least 32 frames) whose RMS
// reaches 0.2 x the loudest window of the region [start, start + length);
// FindPeakTime when the region holds fewer than 2 windows; 0 for a silent or
// empty region or a file that cannot be opened.
float FindSourceOnset(const std::string& path, float start, float length);

// Seconds from start to the first frame of the region with the largest sum of
// absolute channel values; 0 for a silent or empty region or an unreadable file.
float FindPeakTime(const std::string& path, float start, float length);
