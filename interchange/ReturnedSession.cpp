// The re-conform's session: see ReturnedSession.h.
#include "interchange/ReturnedSession.h"

AafImportSession gAafImportSession;
