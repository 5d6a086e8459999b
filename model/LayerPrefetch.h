// Asking for the memory a layer's copy will write before the copy needs it.
#pragma once

#include "model/Result.h"

// Copying a layer counts one more holder of every text and curve it shares,
// a write to a line elsewhere in memory for each; a loop copying many
// layers asks for those lines a few records ahead with this, so they arrive
// while the records before are copied rather than one by one.
void PrefetchLayerHolders(const Result& r);
