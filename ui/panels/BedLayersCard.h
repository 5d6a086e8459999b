// The Bed layers card: the files a Bed plays, one row each with its name, a
// brightness strip, a loop mark, a missing-file mark and a small menu (loop,
// replace, remove, show in the file browser). Rows are reordered by
// dragging; files are added by the tool column's button.
#pragma once

#include "model/TimelineEvent.h"
#include "session/ClipBedEdits.h"
#include "ui/panels/InspectorGrid.h"

#include <cstdint>
#include <string>
#include <vector>

// "mono", "stereo", "quad", "5.1", "7.1"; "?" below 1; "multi" otherwise.
const char* ChannelLayoutName(int32_t channels);

void DrawBedLayersCard(TimelineEvent& event, int32_t index, const InspectorGrid& grid);
// The tool column's add button.
void DrawBedAddButton(int32_t index, const InspectorGrid& grid);
