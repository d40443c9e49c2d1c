// The reader of a directory handle's changes: the outstanding read and the
// threads that complete it (change_reader.cpp says how).
#pragma once

#include <memory>

#include "change_filter.h"
#include "change_source.h"
#include "unique_fd.h"
#include "waitable.h"

struct ChangeReader;

// A reader for the directory open as `directory`, which it keeps open for
// as long as any thread uses it. Nothing is watched before the first read,
// which starts the first of `kinds` that serves the directory.
std::shared_ptr<ChangeReader> ChangeReaderCreate(UniqueFd directory, ChangeSourceKinds kinds);
// The directories the reader's source may leave unwatched; only before the
// first read. ERROR_SUCCESS, or ERROR_INVALID_PARAMETER once reading began.
DWORD ChangeReaderExclude(ChangeReader& reader, PathExclusion exclusion);
// Makes the read of `overlapped` outstanding; the first read starts
// watching, with its subtree flag and filter. ERROR_SUCCESS, or the code
// the read fails with.
DWORD ChangeReaderIssue(const std::shared_ptr<ChangeReader>& reader, BOOL subtree, DWORD filter,
                        LPOVERLAPPED overlapped, void* buffer, DWORD bufferBytes, std::shared_ptr<Waitable> event);
// False while the read of `overlapped` is outstanding; otherwise true with
// its status and byte count.
bool ChangeReaderResult(ChangeReader& reader, const OVERLAPPED& overlapped, DWORD* status, DWORD* bytes);
// Completes the outstanding read, if any, as cancelled.
void ChangeReaderCancel(ChangeReader& reader);
// Ends watching: the outstanding read is cancelled and no other is taken.
void ChangeReaderStop(ChangeReader& reader);
