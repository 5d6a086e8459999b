// Process entry: the whole run lives in RunApp (app/AppMain.h).
#include "app/AppMain.h"

int main(int argc, char** argv) { return RunApp(argc, argv); }
