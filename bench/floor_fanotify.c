/* The least a whole-file-system watcher can do per change: one fanotify
 * group and one file-system mark, made with the flags and the mask that
 * treewatch's fanotify source uses, a blocking read, and the name of every
 * event of the watched directory itself, one write per batch. Its latency is
 * the kernel's cost of a fanotify event (building the file handles on the
 * writer's path, copying them out), that a real watcher is compared with.
 *
 *   floor_fanotify DIR          (as root)
 *
 * Only the watched directory's own entries are listed, found by comparing
 * each event's directory handle with the watched directory's: changes
 * elsewhere on the file system are read and dropped, as treewatch drops them
 * before it has set its ignore marks. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#define INIT_FLAGS (FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME | FAN_REPORT_FID | \
                    FAN_REPORT_TARGET_FID)
#define MASK (FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR | FAN_MODIFY | FAN_ATTRIB)
#define HANDLE_ROOM 128

/* The watched directory as the kernel names it in an event: the file
 * system's id, then the handle's type and bytes. */
static struct {
    __kernel_fsid_t fsid;
    struct file_handle handle;
    unsigned char bytes[HANDLE_ROOM];
} g_root;

static int same_as_root(const struct fanotify_event_info_fid *info)
{
    const struct file_handle *handle = (const struct file_handle *)info->handle;
    return memcmp(&info->fsid, &g_root.fsid, sizeof g_root.fsid) == 0 &&
           handle->handle_bytes == g_root.handle.handle_bytes && handle->handle_type == g_root.handle.handle_type &&
           memcmp(handle->f_handle, g_root.handle.f_handle, handle->handle_bytes) == 0;
}

/* Appends the names that `event` gives in the watched directory to `out`. */
static size_t list_event(const struct fanotify_event_metadata *event, char *out)
{
    size_t used = 0;
    if (event->mask & FAN_Q_OVERFLOW) {
        memcpy(out, "overflow\n", 9);
        return 9;
    }
    for (unsigned at = event->metadata_len; at + sizeof(struct fanotify_event_info_header) <= event->event_len;) {
        const struct fanotify_event_info_fid *info = (const void *)((const char *)event + at);
        if (info->hdr.len == 0)
            break;
        at += info->hdr.len;
        int named = info->hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                    info->hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                    info->hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
        if (!named || !same_as_root(info))
            continue;
        const struct file_handle *handle = (const struct file_handle *)info->handle;
        const char *name = (const char *)handle->f_handle + handle->handle_bytes;
        size_t length = strlen(name);
        memcpy(out + used, name, length);
        out[used + length] = '\n';
        used += length + 1;
    }
    return used;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor_fanotify DIR\n");
        return 2;
    }
    int group = fanotify_init(INIT_FLAGS, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (group < 0) {
        perror("fanotify_init");
        return 1;
    }
    int mount_id;
    struct statfs fs;
    g_root.handle.handle_bytes = HANDLE_ROOM;
    if (name_to_handle_at(AT_FDCWD, argv[1], &g_root.handle, &mount_id, 0) != 0 || statfs(argv[1], &fs) != 0) {
        perror(argv[1]);
        return 1;
    }
    memcpy(&g_root.fsid, &fs.f_fsid, sizeof g_root.fsid);
    if (fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, MASK, AT_FDCWD, argv[1]) != 0) {
        perror("fanotify_mark");
        return 1;
    }
    fprintf(stderr, "marked\n");

    static char events[256 * 1024];
    /* Each line is shorter than the record it comes from, so a batch's
     * listing never outgrows the batch. */
    static char out[256 * 1024];
    for (;;) {
        ssize_t got = read(group, events, sizeof events);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 1;
        size_t used = 0;
        for (const struct fanotify_event_metadata *event = (const void *)events; FAN_EVENT_OK(event, got);
             event = FAN_EVENT_NEXT(event, got))
            used += list_event(event, out + used);
        if (used > 0 && write(1, out, used) < 0)
            return 1;
    }
}
