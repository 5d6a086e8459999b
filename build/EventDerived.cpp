// Pinned-file identities of one event.
#include "build/EventDerived.h"

#include "library/FileIdRegistry.h"

void SyncEventDerived(TimelineEvent& event) {
    // Ids pair with paths by index, so the resize comes before the loop; an id still empty after a
    // failed read is tried again on the next call.
    event.pinnedFileIds.resize(event.pinnedFiles.size());
    for (size_t k = 0; k < event.pinnedFiles.size(); ++k)
        if (event.pinnedFileIds[k].empty() && !event.pinnedFiles[k].empty())
            event.pinnedFileIds[k] = AcquireFileId(gFileIdRegistry, event.pinnedFiles[k]).fileId;
    if (event.pinnedFile[0] != '\0' && event.pinnedFileId.empty())
        event.pinnedFileId = AcquireFileId(gFileIdRegistry, event.pinnedFile).fileId;
}
