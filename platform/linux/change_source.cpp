#include "change_source.h"

namespace {

// In the order they are tried.
// The whole file system at once where the process may; else a watch per
// directory.
const ChangeSourceKind* const KINDS[] = {&FANOTIFY_SOURCE, &INOTIFY_SOURCE};

} // namespace

ChangeSource* StartChangeSource(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion,
                                const ChangeSourceKind** kind, DWORD* error)
{
    *error = ERROR_SOURCE_TRY_NEXT;
    for (const ChangeSourceKind* candidate : KINDS) {
        ChangeSource* source = candidate->start(rootFd, subtree, filter, exclusion, error);
        if (source != nullptr) {
            *kind = candidate;
            return source;
        }
        if (*error != ERROR_SOURCE_TRY_NEXT)
            return nullptr;
    }
    return nullptr;
}

SourceClock::time_point ChangeSourceDeadline(const ChangeSourceKind& kind, const ChangeSource* source)
{
    return kind.deadline == nullptr ? NO_DEADLINE : kind.deadline(source);
}

int ChangeSourcePollDescriptor(const ChangeSourceKind& kind, const ChangeSource* source)
{
    return kind.pollDescriptor == nullptr ? kind.descriptor(source) : kind.pollDescriptor(source);
}
