// The fanotify source's translation fed damaged and hostile event streams:
// lengths that lie, unknown record types, handles of directories outside
// the tree, of other file systems and of nothing at all, names with "/" or
// "..". Every input starts the source on a small real tree (so handles of
// its directories resolve), with or without names left out, translates a
// made-up stream, and reads the records the way the watcher does. Needs CAP_SYS_ADMIN and Linux 5.17:
// where the source cannot start, the target says so and exits with
// SKIPPED, which CTest reports as a skipped test.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fanotify_kind.h"
#include "read_check.h"
#include "scratch_tree.h"
#include "watch_loop.h"

namespace {

const int SKIPPED = 77;

int rootFd = -1;
unsigned char* readBuffer;
// Handles as the kernel reports them: file system id, then a file_handle.
std::vector<std::string> handles;

const char* const DIRECTORIES[] = {"root", "root/a", "root/a/b", "root/c", "outside", "outside/d"};
const char* const NAMES[] = {"x", "y", "a", "b", "c", "..", ".", "", "n/m", "/", "../../etc"};

// Made at the first input, removed as the process exits.
const ScratchTree& Top()
{
    static const ScratchTree top("fanotify-fuzz");
    return top;
}

std::string ReportedHandle(const char* path)
{
    struct {
        file_handle header;
        unsigned char bytes[MAX_HANDLE_SZ];
    } handle;
    handle.header.handle_bytes = MAX_HANDLE_SZ;
    int mountId;
    if (name_to_handle_at(AT_FDCWD, path, &handle.header, &mountId, 0) != 0)
        abort();
    struct statfs info;
    if (statfs(path, &info) != 0)
        abort();
    std::string key(reinterpret_cast<const char*>(&info.f_fsid), sizeof info.f_fsid);
    key.append(reinterpret_cast<const char*>(&handle.header), sizeof handle.header);
    key.append(reinterpret_cast<const char*>(handle.header.f_handle), handle.header.handle_bytes);
    return key;
}

std::string PickHandle(FuzzedDataProvider& in)
{
    std::string handle = handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: // another file system's id
        handle[0] ^= (char)in.ConsumeIntegralInRange(1, 255);
        break;
    case 1: // a handle of nothing
        handle[handle.size() - 1] ^= (char)in.ConsumeIntegralInRange(1, 255);
        break;
    case 2:
        return in.ConsumeRandomLengthString(300);
    default:
        break;
    }
    return handle;
}

void AppendInfo(FuzzedDataProvider& in, std::vector<unsigned char>& event)
{
    static const uint8_t types[] = {FAN_EVENT_INFO_TYPE_FID, FAN_EVENT_INFO_TYPE_DFID_NAME, FAN_EVENT_INFO_TYPE_DFID,
                                    FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME,
                                    FAN_EVENT_INFO_TYPE_PIDFD, FAN_EVENT_INFO_TYPE_ERROR};
    fanotify_event_info_header header{};
    header.info_type = in.ConsumeBool() ? types[in.ConsumeIntegralInRange<size_t>(0, sizeof types - 1)]
                                        : in.ConsumeIntegral<uint8_t>();
    std::string body = PickHandle(in);
    bool named = header.info_type != FAN_EVENT_INFO_TYPE_FID && header.info_type != FAN_EVENT_INFO_TYPE_DFID;
    if (named && in.ConsumeIntegralInRange(0, 7) != 0) {
        body += in.ConsumeBool() ? NAMES[in.ConsumeIntegralInRange<size_t>(0, sizeof NAMES / sizeof NAMES[0] - 1)]
                                 : in.ConsumeRandomLengthString(300);
        if (in.ConsumeIntegralInRange(0, 7) != 0)
            body += '\0';
    }
    body.resize((body.size() + sizeof header + 3) / 4 * 4 - sizeof header, '\0');
    size_t length = sizeof header + body.size();
    header.len = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<uint16_t>() : (uint16_t)length;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&header);
    event.insert(event.end(), bytes, bytes + sizeof header);
    event.insert(event.end(), body.begin(), body.end());
}

// The program's exclusion test as --exclude=a --exclude=x would make it:
// "a" is a real directory of the tree, "x" a name events give.
bool LeavesOut(const void*, const char* relativePath)
{
    std::string path = std::string("/") + relativePath + "/";
    return path.find("/a/") != std::string::npos || path.find("/x/") != std::string::npos;
}

void AppendEvent(FuzzedDataProvider& in, std::vector<unsigned char>& stream)
{
    static const uint64_t kinds[] = {FAN_CREATE, FAN_DELETE, FAN_RENAME, FAN_MODIFY,
                                     FAN_ATTRIB, FAN_Q_OVERFLOW, FAN_CREATE | FAN_MODIFY, FAN_DELETE_SELF};
    std::vector<unsigned char> infos;
    for (int count = in.ConsumeIntegralInRange(0, 4); count > 0; count--)
        AppendInfo(in, infos);
    fanotify_event_metadata event{};
    event.vers = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<uint8_t>() : FANOTIFY_METADATA_VERSION;
    event.metadata_len = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<uint16_t>()
                                                                 : (uint16_t)sizeof event;
    event.event_len = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<uint32_t>()
                                                             : (uint32_t)(sizeof event + infos.size());
    event.mask = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<uint64_t>()
                                                        : kinds[in.ConsumeIntegralInRange<size_t>(0, 7)];
    if (in.ConsumeBool())
        event.mask |= FAN_ONDIR;
    event.fd = FAN_NOFD;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&event);
    stream.insert(stream.end(), bytes, bytes + sizeof event);
    stream.insert(stream.end(), infos.begin(), infos.end());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const char* directory : DIRECTORIES) {
        std::string path = Top().Path(directory);
        if (mkdir(path.c_str(), 0755) != 0)
            abort();
        handles.push_back(ReportedHandle(path.c_str()));
    }
    handles.push_back(ReportedHandle("/"));
    rootFd = open(Top().Path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    readBuffer = static_cast<unsigned char*>(malloc(WATCH_BUFFER_SIZE));
    if (rootFd < 0 || readBuffer == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    DWORD error = 0;
    ChangeSource* probe = FANOTIFY_SOURCE.start(rootFd, TRUE, WATCH_FILTER, PathExclusion(), &error);
    if (probe == nullptr) {
        fprintf(stderr,
                "fanotify_translate: skipped: the whole-file-system source does not start here (error %lu); "
                "it needs CAP_SYS_ADMIN and Linux 5.17 or later\n",
                (unsigned long)error);
        exit(SKIPPED);
    }
    FANOTIFY_SOURCE.stop(probe);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    DWORD filter = in.ConsumeBool() ? WATCH_FILTER : in.ConsumeIntegralInRange<DWORD>(1, 0x1FF);
    PathExclusion exclusion;
    if (in.ConsumeBool())
        exclusion.excluded = LeavesOut;
    DWORD error = 0;
    ChangeSource* source = FANOTIFY_SOURCE.start(rootFd, TRUE, filter, exclusion, &error);
    if (source == nullptr)
        abort(); // it started at the outset, and every filter asks for something
    RecordQueue queue;
    std::vector<unsigned char> stream;
    for (int op = 0; op < 100 && in.remaining_bytes() > 0; op++) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            // A block of exactly this length, so a read past it is caught.
            size_t cut = in.ConsumeBool() ? stream.size() : in.ConsumeIntegralInRange<size_t>(0, stream.size());
            std::vector<unsigned char> block(stream.begin(), stream.begin() + (ptrdiff_t)cut);
            FANOTIFY_SOURCE.translate(source, block.data(), block.size(), queue);
            stream.clear();
            break;
        }
        case 1:
            FANOTIFY_SOURCE.drained(source, queue);
            break;
        case 2:
            ReadUntilEmpty(queue, readBuffer);
            break;
        default:
            AppendEvent(in, stream);
            break;
        }
    }
    std::vector<unsigned char> block(stream);
    FANOTIFY_SOURCE.translate(source, block.data(), block.size(), queue);
    ReadUntilEmpty(queue, readBuffer);
    FANOTIFY_SOURCE.stop(source);
    return 0;
}
