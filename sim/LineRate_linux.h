// The bit rate a loader set on the line, as the device's side of a pseudo-terminal sees it.
#pragma once

// The output rate of the terminal fd in bits per second (any rate, not only the standard
// ones), or 0 when it cannot be read.
long LineBitsPerSecond(int fd);
