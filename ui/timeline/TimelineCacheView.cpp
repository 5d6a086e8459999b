// The timeline's read-only view of the render cache.
#include "ui/timeline/TimelineCacheView.h"

TimelineCacheHooks gTimelineCacheHooks;
