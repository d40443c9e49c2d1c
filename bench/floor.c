/* The least a recursive inotify watcher can do: walk the tree with openat and
 * getdents64 (d_type only, no stat per entry), add one watch per directory,
 * then print the name of every event. Its start-up is the kernel's cost that
 * a real watcher is compared with.
 *
 *   floor [-p | -d] DIR
 *
 * By default each watch is added through /proc/self/fd/N of the directory's
 * descriptor; -p adds it through the directory's path instead, and -d as "."
 * after changing the working directory to the directory's descriptor, the
 * shortest lookup there is. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

struct entry {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

static int g_inotify;
static int g_by_path;
static int g_by_cwd;
static unsigned g_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                         IN_DELETE_SELF | IN_ONLYDIR;
static long g_watches;

static void add_watch(int fd, const char *path)
{
    char proc[40];
    if (g_by_cwd) {
        if (fchdir(fd) != 0) {
            perror("fchdir");
            exit(1);
        }
        path = ".";
    } else if (!g_by_path) {
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        path = proc;
    }
    if (inotify_add_watch(g_inotify, path, g_mask) < 0) {
        perror("inotify_add_watch");
        exit(1);
    }
    g_watches++;
}

/* Depth first; the recursion is as deep as the tree, which is shallow in the
 * bench's trees. `path` holds the directory's path and has room to grow. */
static void walk(int fd, char *path, size_t length)
{
    char *buffer = malloc(32768);
    add_watch(fd, path);
    for (;;) {
        long got = syscall(SYS_getdents64, fd, buffer, 32768);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            struct entry *e = (struct entry *)(buffer + at);
            at += e->length;
            if (e->type != DT_DIR || (e->name[0] == '.' && (!e->name[1] || (e->name[1] == '.' && !e->name[2]))))
                continue;
            int child = openat(fd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                continue;
            size_t name = strlen(e->name);
            if (length + 1 + name < PATH_MAX) {
                path[length] = '/';
                memcpy(path + length + 1, e->name, name + 1);
                walk(child, path, length + 1 + name);
                path[length] = '\0';
            }
            close(child);
        }
    }
    free(buffer);
}

int main(int argc, char **argv)
{
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "-p") == 0) {
        g_by_path = 1;
        arg++;
    } else if (arg < argc && strcmp(argv[arg], "-d") == 0) {
        g_by_cwd = 1;
        arg++;
    }
    if (arg >= argc) {
        fprintf(stderr, "usage: floor [-p | -d] DIR\n");
        return 2;
    }
    g_inotify = inotify_init1(IN_CLOEXEC);
    int root = open(argv[arg], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_inotify < 0 || root < 0) {
        perror(argv[arg]);
        return 1;
    }
    static char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", argv[arg]);
    walk(root, path, strlen(path));
    fprintf(stderr, "%ld watches\n", g_watches);

    static char events[256 * 1024];
    static char out[256 * 1024];
    for (;;) {
        ssize_t got = read(g_inotify, events, sizeof events);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 1;
        size_t used = 0;
        for (ssize_t at = 0; at < got;) {
            struct inotify_event *ev = (struct inotify_event *)(events + at);
            at += sizeof *ev + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                memcpy(out + used, "overflow\n", 9);
                used += 9;
            } else if (ev->len > 0) {
                size_t n = strlen(ev->name);
                memcpy(out + used, ev->name, n);
                out[used + n] = '\n';
                used += n + 1;
            }
        }
        if (write(1, out, used) < 0)
            return 1;
    }
}
