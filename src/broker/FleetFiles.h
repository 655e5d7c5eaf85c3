// The files of the fleet's page, built into the program (page/), served as the station's are.
#pragma once

#include "web/PageFiles.h"

#include <span>

std::span<const TPageFile> FleetFiles();
