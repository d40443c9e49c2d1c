// The Linux layer's translation of inotify events into change records, fed
// arbitrary event streams against a small real tree.
//
// Every input watches a fresh copy of the tree (watch descriptors 1 to 4),
// then runs a script of operations: append a made-up event (any descriptor,
// mask, cookie and name), hand the stream so far (or a cut of it) to the
// translation, change the real tree (so directories come and go in any
// order), translate what the kernel really reported, end a queue drain, and
// take records out the way a read does. Some inputs leave directories out,
// as --exclude does. Each read gets a block of exactly
// the watcher's buffer size, is checked record by record, and is then
// walked by the listing.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "inotify_kind.h"
#include "read_check.h"
#include "scratch_tree.h"
#include "watch_loop.h"

namespace {

// Made at the first input, removed as the process exits.
const ScratchTree& Top()
{
    static const ScratchTree top("inotify-fuzz");
    return top;
}
int rootFd = -1;
bool treeChanged = true;
unsigned char* readBuffer;

const char* const BASE_DIRECTORIES[] = {"a", "a/b", "c"};
const char* const DIRECTORIES[] = {"a", "a/b", "c", "d", "a/e", "a/b/g", "d/h", "c/i", "a/b/g/j"};
const char* const FILES[] = {"f", "a/f", "a/b/f", "c/f", "d/f", "a/b/g/f"};
const char* const NAMES[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "x"};

// Back to the base tree: "a", "a/b" and "c", nothing else.
void ResetTree()
{
    Top().Renew("root");
    if (rootFd >= 0)
        close(rootFd);
    rootFd = open(Top().Path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        abort();
    for (const char* directory : BASE_DIRECTORIES)
        mkdirat(rootFd, directory, 0755);
    treeChanged = false;
}

// Leaves out every "g" and, from the top, "d/h", each with all below it, so
// that directories cross the edge as they are made and moved.
bool FuzzExcluded(const void*, const char* relativePath)
{
    std::string path = std::string("/") + relativePath + "/";
    return path.compare(0, 5, "/d/h/") == 0 || path.find("/g/") != std::string::npos;
}

template <size_t N> const char* Pick(FuzzedDataProvider& in, const char* const (&table)[N])
{
    return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

uint32_t PickMask(FuzzedDataProvider& in)
{
    static const uint32_t kinds[] = {IN_CREATE, IN_DELETE,      IN_MOVED_FROM, IN_MOVED_TO,
                                     IN_MODIFY, IN_ATTRIB,      IN_DELETE_SELF, IN_MOVE_SELF,
                                     IN_IGNORED, IN_Q_OVERFLOW, IN_UNMOUNT,     IN_CLOSE_WRITE};
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        return in.ConsumeIntegral<uint32_t>();
    uint32_t mask = kinds[in.ConsumeIntegralInRange<size_t>(0, sizeof kinds / sizeof kinds[0] - 1)];
    if (in.ConsumeBool())
        mask |= IN_ISDIR;
    return mask;
}

std::string PickName(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return std::string();
    case 1:
        return in.ConsumeRandomLengthString(300);
    case 2:
        return std::string(in.ConsumeIntegralInRange<size_t>(1, 5000), (char)in.ConsumeIntegral<uint8_t>());
    default:
        return Pick(in, NAMES);
    }
}

// One event as inotify lays it out: the header, then `len` bytes holding
// the name and its padding. The length may also disagree with the name.
void AppendEvent(FuzzedDataProvider& in, std::vector<unsigned char>& stream)
{
    inotify_event header;
    header.wd = in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 8) : in.ConsumeIntegral<int>();
    header.mask = PickMask(in);
    header.cookie = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    std::string name = PickName(in);
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        header.len = in.ConsumeIntegralInRange<uint32_t>(0, 600);
    else
        header.len = name.empty() ? 0 : (uint32_t)((name.size() + 1 + 15) & ~(size_t)15);
    name.resize(header.len, '\0');
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&header);
    stream.insert(stream.end(), bytes, bytes + sizeof header);
    stream.insert(stream.end(), name.begin(), name.end());
}

const ChangeSourceKind& INOTIFY = INOTIFY_SOURCE;

void Translate(ChangeSource* source, const unsigned char* bytes, size_t length, RecordQueue& out)
{
    // A block of exactly this length, so a read past it is caught.
    std::vector<unsigned char> events(bytes, bytes + length);
    INOTIFY.translate(source, events.data(), events.size(), out);
}

void TranslateKernelEvents(ChangeSource* source, RecordQueue& out)
{
    static unsigned char events[64 * 1024];
    ssize_t got = read(INOTIFY.descriptor(source), events, sizeof events);
    if (got > 0)
        Translate(source, events, (size_t)got, out);
}

void ChangeTree(FuzzedDataProvider& in)
{
    treeChanged = true;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
        mkdirat(rootFd, Pick(in, DIRECTORIES), 0755);
        break;
    case 1:
        unlinkat(rootFd, Pick(in, DIRECTORIES), AT_REMOVEDIR);
        break;
    case 2: {
        int fd = openat(rootFd, Pick(in, FILES), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, "x", 1);
            (void)ignored;
            close(fd);
        }
        break;
    }
    case 3:
        unlinkat(rootFd, Pick(in, FILES), 0);
        break;
    case 4:
        renameat(rootFd, Pick(in, DIRECTORIES), rootFd, Pick(in, DIRECTORIES));
        break;
    default:
        renameat(rootFd, Pick(in, FILES), rootFd, Pick(in, FILES));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    readBuffer = static_cast<unsigned char*>(malloc(WATCH_BUFFER_SIZE));
    if (readBuffer == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (treeChanged)
        ResetTree();
    FuzzedDataProvider in(data, size);
    int watchKind = in.ConsumeIntegralInRange(0, 7);
    BOOL subtree = watchKind != 0;
    PathExclusion exclusion;
    if (watchKind >= 6)
        exclusion.excluded = FuzzExcluded;
    DWORD filter = in.ConsumeBool() ? WATCH_FILTER : in.ConsumeIntegralInRange<DWORD>(1, 0x1FF);
    DWORD error = 0;
    ChangeSource* source = INOTIFY.start(rootFd, subtree, filter, exclusion, &error);
    if (source == nullptr)
        abort(); // the base tree is far below any limit

    std::vector<unsigned char> stream;
    RecordQueue staged;
    RecordQueue queue;
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        queue = RecordQueue(in.ConsumeIntegralInRange<size_t>(0, 4096));
    for (int op = 0; op < 200 && in.remaining_bytes() > 0; op++) {
        switch (in.ConsumeIntegralInRange(0, 12)) {
        case 0:
        case 1:
        case 2:
        case 3:
            AppendEvent(in, stream);
            break;
        case 4: {
            size_t cut = in.ConsumeBool() ? stream.size() : in.ConsumeIntegralInRange<size_t>(0, stream.size());
            Translate(source, stream.data(), cut, staged);
            stream.clear();
            break;
        }
        case 5:
        case 6:
            ChangeTree(in);
            break;
        case 7:
            TranslateKernelEvents(source, staged);
            break;
        case 8:
            INOTIFY.drained(source, staged);
            break;
        case 12:
            // Whatever the source holds back runs out of time.
            INOTIFY.deadlinePassed(source, INOTIFY.deadline(source), staged);
            break;
        case 9:
            RecordQueueSplice(queue, staged);
            break;
        default:
            RecordQueueSplice(queue, staged);
            TakeRead(queue, readBuffer,
                     in.ConsumeBool() ? WATCH_BUFFER_SIZE : in.ConsumeIntegralInRange<size_t>(12, WATCH_BUFFER_SIZE));
            break;
        }
    }
    Translate(source, stream.data(), stream.size(), staged);
    INOTIFY.drained(source, staged);
    RecordQueueSplice(queue, staged);
    ReadUntilEmpty(queue, readBuffer);
    INOTIFY.stop(source);
    return 0;
}
