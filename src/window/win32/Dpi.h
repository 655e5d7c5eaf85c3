// Pixels per inch on this machine's screens. The calls of newer Windows versions are looked up
// at run time, so that the program also starts where they are missing; there every screen has
// the system's density.
#pragma once

#include <windows.h>

// The density the system was started with (that of the main screen).
int SystemDpi();
// The density of the screen that monitor is.
int MonitorDpi(HMONITOR monitor);
// The density window is drawn at: its screen's, for a program aware of each screen's density.
int WindowDpi(HWND window);
