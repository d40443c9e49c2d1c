// The one place that picks the operating system interface for the program:
// the real Windows headers on Windows, our own Linux layer everywhere else.
// The program's own files include this header and nothing platform-specific.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <process.h>
#else
#include "linux/win32_layer.h"
#endif
