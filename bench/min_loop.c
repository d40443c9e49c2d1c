/* A single-threaded watcher of one directory, for latency experiments: it
 * polls inotify with treewatch's 500-ms timeout (a "." when nothing came),
 * reads, and prints a "ret_size:" line and an "added:" line per event, the
 * shape of treewatch's output.
 *
 *   min_loop DIR LINES ALL
 *
 * LINES 0: one write per batch; 1: one write per line.
 * ALL   0: treewatch's events (create, delete, modify, attributes, moves);
 *       1: every inotify event, opening and closing files too. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: min_loop DIR LINES ALL\n");
        return 2;
    }
    int lines = atoi(argv[2]);
    uint32_t mask = atoi(argv[3]) ? IN_ALL_EVENTS
                                  : IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
    setvbuf(stdout, NULL, lines ? _IOLBF : _IOFBF, 32768);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, argv[1], mask) < 0) {
        perror(argv[1]);
        return 1;
    }
    printf("Press Ctrl+C to quit\n\n");
    fflush(stdout);
    static char events[256 * 1024];
    for (;;) {
        struct pollfd source = {fd, POLLIN, 0};
        if (poll(&source, 1, 500) == 0) {
            printf(".");
            fflush(stdout);
            continue;
        }
        ssize_t got = read(fd, events, sizeof events);
        if (got <= 0)
            continue;
        printf("\nret_size: %zd\n", got);
        for (ssize_t at = 0; at < got;) {
            struct inotify_event *event = (struct inotify_event *)(events + at);
            at += sizeof *event + event->len;
            printf("added: %s\n", event->len ? event->name : "");
        }
        fflush(stdout);
    }
}
