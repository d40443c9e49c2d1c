/* Creates files as fast as the machine allows, for the bursts and the
 * new-directory race.
 *
 *   make_files DIR PREFIX FILES [DIRS [PAUSE_MS [RENAME]]]
 *
 * Creates FILES empty files named PREFIX_NNNNNN. With DIRS 0 (the default)
 * they all go straight into DIR; otherwise DIRS directories PREFIXd_NNN are
 * made one after another, each followed at once by its share of the files,
 * with PAUSE_MS milliseconds between one directory's last file and the next
 * directory. With RENAME 1, each directory is renamed PREFIXr_NNN once its
 * files are made: a watcher follows every new directory through a move. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void create(int dir, const char *prefix, long index)
{
    char name[64];
    snprintf(name, sizeof name, "%s_%06ld", prefix, index);
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(name);
        exit(1);
    }
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: make_files DIR PREFIX FILES [DIRS [PAUSE_MS]]\n");
        return 2;
    }
    const char *prefix = argv[2];
    long files = atol(argv[3]);
    long dirs = argc > 4 ? atol(argv[4]) : 0;
    long pause = argc > 5 ? atol(argv[5]) : 0;
    int rename_dirs = argc > 6 && atoi(argv[6]) != 0;
    int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        perror(argv[1]);
        return 1;
    }
    if (dirs == 0) {
        for (long i = 0; i < files; i++)
            create(top, prefix, i);
        return 0;
    }
    long index = 0;
    for (long d = 0; d < dirs; d++) {
        if (d > 0 && pause > 0) {
            struct timespec wait = {pause / 1000, (pause % 1000) * 1000000};
            nanosleep(&wait, NULL);
        }
        char name[64];
        snprintf(name, sizeof name, "%sd_%03ld", prefix, d);
        if (mkdirat(top, name, 0755) != 0) {
            perror(name);
            return 1;
        }
        int dir = openat(top, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            perror(name);
            return 1;
        }
        long share = files / dirs + (d < files % dirs ? 1 : 0);
        for (long i = 0; i < share; i++)
            create(dir, prefix, index++);
        close(dir);
        if (rename_dirs) {
            char renamed[64];
            snprintf(renamed, sizeof renamed, "%sr_%03ld", prefix, d);
            if (renameat(top, name, top, renamed) != 0) {
                perror(renamed);
                return 1;
            }
        }
    }
    return 0;
}
