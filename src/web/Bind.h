// How the server's listening socket takes its address, one implementation per platform
// (Bind_posix.cpp, Bind_win32.cpp).
#pragma once

#include <cstdint>

// Lets the socket bind an address whose last connections still wait out their closing (a
// station started again at once), while never one that another socket listens on. Throws
// std::system_error.
void TakeAddressAlone(std::uintptr_t socket);
