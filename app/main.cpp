// Process entry: the whole run lives in RunApp (app/AppMain.h), under the
// allocator settings sample memory is rendered with (platform/HeapTuning.h).
#include "app/AppMain.h"
#include "platform/HeapTuning.h"

int main(int argc, char** argv) {
    StartWithLargePageHeap(argv);
    return RunApp(argc, argv);
}
