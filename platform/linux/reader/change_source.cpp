#include "change_source.h"

ChangeSource* StartChangeSource(ChangeSourceKinds kinds, int rootFd, BOOL subtree, DWORD filter,
                                const PathExclusion& exclusion, const ChangeSourceKind** kind, DWORD* error)
{
    *error = ERROR_SOURCE_TRY_NEXT;
    for (ChangeSourceKinds next = kinds; *next != nullptr; ++next) {
        const ChangeSourceKind* candidate = *next;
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
