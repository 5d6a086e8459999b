// Post passes over the built layers before the cache is rebuilt; each
// rewrites Result fields only and renders nothing. Order in a render pass:
// ProtectSilence (preference), MixDensityGains, DeconflictLayers,
// ComputeDestructiveEq (preference), RepackAllTracks.
#pragma once

#include "model/Document.h"

// Shortens or mutes layers that would sound into a silent stretch between
// events. A Bed's layers are left as its layout made them, cross-fade tail
// and all.
void ProtectSilence(Document& document);

// Staggers layers of one event that start together and builds each layer's
// ducking envelope ("deconGain") where it crowds a band another layer owns;
// the density envelope is multiplied in.
void DeconflictLayers(Document& document);

// Per-layer five-band EQ cuts (at most 6 dB) where overlapping layers mask a
// band.
void ComputeDestructiveEq(Document& document);
