// kivo-loader: loads a firmware image into a device through its serial bootloader.
#include "Forms.h"
#include "Startup.h"

int main(int argc, char* argv[]) {
    TApplication application(argc, argv);
    return RunLoader(application, EnumComPorts);
}
