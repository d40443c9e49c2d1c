// Text between the kernel's UTF-8 names and Windows' UTF-16 records. The
// string calls of the program (lstrcpynA, WideCharToMultiByte, declared in
// win32_layer.h) are defined beside these.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Appends one UTF-16 unit in the machine's byte order.
void AppendUtf16Unit(std::vector<unsigned char>& out, char16_t unit);
// Appends UTF-16 of UTF-8 text. A byte that is not part of valid UTF-8
// becomes the unpaired surrogate U+DC00 plus the byte (U+DC80 to U+DCFF),
// so that every name's bytes can be had back from its record.
void AppendUtf16(std::vector<unsigned char>& out, const char* text, size_t length);
// The bytes of a name given in UTF-16: the inverse of AppendUtf16, so that
// U+DC80 to U+DCFF give back their byte. Any other unpaired surrogate is
// written in UTF-8's three-byte form, which names no file on Linux.
std::string NameBytesOf(const char16_t* wide, size_t units);
