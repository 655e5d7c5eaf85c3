// SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let a socket take an address another
// one listens on: with it, an address in use is refused, and no other program can take ours.
#include "Bind.h"

#include <system_error>
#include <winsock2.h>

void TakeAddressAlone(std::uintptr_t socket) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR)
        throw std::system_error(::WSAGetLastError(), std::system_category(),
                                "setsockopt(SO_EXCLUSIVEADDRUSE)");
}
