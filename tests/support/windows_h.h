// <windows.h> for the Windows twins of the test helpers, without the "near" and "far" macros
// it still defines for 16-bit code (tests name their variables so).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#undef near
#undef far
#endif
