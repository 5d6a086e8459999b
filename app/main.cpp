// Process entry. The window and frame loop are not built yet: the program
// starts, reports what it is and exits cleanly.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("[UI] Quillfen: the window is not available in this build yet\n");
    return 0;
}
