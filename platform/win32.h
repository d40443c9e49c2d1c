// The one place that picks the operating system interface for the program:
// the real Windows headers on Windows, our own Linux layer everywhere else.
// The program's own files include this header and nothing platform-specific.
//
// A difference between the systems that the program itself must make (a
// help argument, a path separator, how output is written) is a function
// declared in system.h and defined once per system under platform/<system>/,
// picked by the build; app/ and watch/ never hold an #ifdef on the system.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <process.h>
#else
#include "linux/win32/win32_layer.h"
#endif
