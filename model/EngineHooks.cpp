/*
 * Holds the one hook table, whose slots all start empty.
 */
#include "model/EngineHooks.h"

EngineHooks gEngineHooks;
