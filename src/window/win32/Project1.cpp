// kivo-loader: loads a firmware image into a device through its serial bootloader.
#include "Forms.h"
#include "Startup.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
    TApplication application(instance);
    return RunLoader(application, EnumComPorts);
}
