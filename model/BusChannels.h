// Channel and delivery-track arithmetic of busses: channel counts of layout
// codes, what a bus declares, where a bus's tracks start among all delivery
// tracks, which declared slot holds a track, and delivery track names.
// Pure functions of their arguments.
#pragma once

#include "model/Document.h"

#include <cstddef>
#include <cstdint>

// Layout codes: 0 mono (1), 1 stereo (2), 2 5.1 (6), 3 7.1 (8); any other
// code counts as stereo.
int32_t ChannelCountForLayout(int32_t code);

// The sum of n over the bus's first slotCount slots, as declared (no clamping,
// no skipping of zero or negative entries).
int32_t TemplateBusChannels(const TrackGroup& group);

// The sum of the widths (BusWidth) of busses 0..busCount-1; 0 without busses.
uint32_t TotalBusChannels(const TrackLayout& layout);

// The first absolute track of bus `group`: the widths of the busses shown
// before it, in display order. A bus never shown gets the sum over all
// positions; 0 without busses.
int32_t GroupFirstTrack(const TrackLayout& layout, int32_t group);

// The declared slot holding delivery track `channel` of the bus: true with its
// layout code (clamped to 0..3) in `code`; false when nothing is declared, the
// channel is negative or lies beyond the declaration.
bool DeclaredChannelToSubTrack(const TrackGroup& group, int32_t channel, int32_t& code);

// The name of delivery track `channel`: "<bus> <label> <k>" inside a labelled
// slot (k from 1), else "<bus> <channel+1, two digits>".
void DeclaredTrackName(const TrackGroup& group, uint32_t channel, char* buffer, size_t size);
