/*
 * Tries the kinds of a null-ended list in order and keeps the first whose start succeeds. It reads
 * a running source's deadline and poll descriptor through the kind's optional hooks, and falls
 * back when a hook is null.
 */
#include "change_source.h"

ChangeSource* StartChangeSource(ChangeSourceKinds kinds, int rootFd, BOOL subtree, DWORD filter,
                                const PathExclusion& exclusion, const ChangeSourceKind** kind, DWORD* error)
{
    *error = ERROR_SOURCE_CANNOT_PLACE;
    // An empty list returns at once and leaves the preset refusal code in *error.
    for (ChangeSourceKinds next = kinds; *next != nullptr; ++next) {
        const ChangeSourceKind* candidate = *next;
        ChangeSource* source = candidate->start(rootFd, subtree, filter, exclusion, error);
        if (source != nullptr) {
            *kind = candidate;
            return source;
        }
        // Only a refusal lets the search go on, and the kind has already set *error, so the last
        // kind's reason is what survives.
        if (!ChangeSourceRefused(*error))
            return nullptr;
    }
    return nullptr;
}

bool ChangeSourceRefused(DWORD error)
{
    return error == ERROR_SOURCE_NOT_PERMITTED || error == ERROR_SOURCE_OLD_KERNEL ||
           error == ERROR_SOURCE_CANNOT_PLACE || error == ERROR_SOURCE_NO_GROUP;
}

SourceClock::time_point ChangeSourceDeadline(const ChangeSourceKind& kind, const ChangeSource* source)
{
    return kind.deadline == nullptr ? NO_DEADLINE : kind.deadline(source);
}

int ChangeSourcePollDescriptor(const ChangeSourceKind& kind, const ChangeSource* source)
{
    return kind.pollDescriptor == nullptr ? kind.descriptor(source) : kind.pollDescriptor(source);
}
