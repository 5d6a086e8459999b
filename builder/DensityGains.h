// Density gains: where many layers sound at once, each layer playing through
// the crowded stretch gets a gentle gain envelope (at most about 4 dB down,
// less for a layer louder than its neighbours, none for hero events). The
// envelope reaches the sound through the deconfliction pass's "deconGain".
#pragma once

#include "model/Document.h"

// Rewrites every layer's densityGain / hasDensityGain. Renders nothing.
void MixDensityGains(Document& document);
