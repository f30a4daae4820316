/*
 * lockfs: a passthrough FUSE file system over a backing directory whose
 * flock(2) behaves like that of a file system trelm may be run on.
 *
 *   lockfs --mode=nfs|none BACKING MOUNTPOINT [FUSE OPTION...]
 *
 * --mode=nfs   the Linux NFS client: flock is a byte-range lock on the whole
 *              file, so LOCK_EX on a descriptor open only for reading fails
 *              with EBADF; every other lock is taken on the backing file.
 * --mode=none  a file system that cannot lock: every flock and every fcntl
 *              lock fails with ENOLCK (unlocking succeeds).
 *
 * It stays in the foreground, serves requests in up to 256 threads (a
 * waiting lock holds one) and ends on fusermount3 -u MOUNTPOINT or SIGTERM.
 * Inode numbers are the backing files', so device and inode compare as on
 * any local file system.  In either mode flock on a directory succeeds: the
 * kernel locks directories itself and never asks this program, as it does
 * for NFS.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum lock_mode { mode_nfs, mode_none };

static enum lock_mode lock_mode;
static int backing_fd = -1; /* every name is looked up relative to it */

/* What open and create leave in fi->fh: the kernel does not send the open
 * flags with a flock request, so they are kept here. */
struct open_file {
    int fd;
    int flags;
};

static struct open_file *open_file_of(const struct fuse_file_info *fi)
{
    return (struct open_file *)(uintptr_t)fi->fh;
}

/* The backing name of a path the kernel gives: "/" is the backing directory. */
static const char *backing_name(const char *path)
{
    while (*path == '/')
        path++;
    return *path ? path : ".";
}

static void *lockfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    (void)conn;
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    /* Calls on an open file use its descriptor, not its name.  A file
     * removed while open is left to libfuse, which renames it
     * .fuse_hiddenNNNN until its last close, as NFS renames it .nfsNNNN:
     * fstat of it works.  (With -o hard_remove the name goes at once, but
     * fstat fails with ESTALE.) */
    cfg->nullpath_ok = 1;
    /* Nothing is cached, so what the backing directory holds is what a
     * program in the mount sees. */
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int lockfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    int rc;
    if (fi)
        rc = fstat(open_file_of(fi)->fd, st);
    else
        rc = fstatat(backing_fd, backing_name(path), st, AT_SYMLINK_NOFOLLOW);
    return rc == -1 ? -errno : 0;
}

static int lockfs_readlink(const char *path, char *buf, size_t size)
{
    ssize_t n = readlinkat(backing_fd, backing_name(path), buf, size - 1);
    if (n == -1)
        return -errno;
    buf[n] = '\0';
    return 0;
}

/* A lockfs run by root gives what it creates to the program that asked:
 * a name it made, or a file it holds open. */
static int give_to_caller(const char *name)
{
    if (geteuid() != 0)
        return 0;
    const struct fuse_context *caller = fuse_get_context();
    if (fchownat(backing_fd, name, caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW) == -1)
        return -errno;
    return 0;
}

static int give_open_to_caller(int fd)
{
    if (geteuid() != 0)
        return 0;
    const struct fuse_context *caller = fuse_get_context();
    if (fchown(fd, caller->uid, caller->gid) == -1)
        return -errno;
    return 0;
}

static int lockfs_mknod(const char *path, mode_t mode, dev_t rdev)
{
    if (mknodat(backing_fd, backing_name(path), mode, rdev) == -1)
        return -errno;
    return give_to_caller(backing_name(path));
}

static int lockfs_mkdir(const char *path, mode_t mode)
{
    if (mkdirat(backing_fd, backing_name(path), mode) == -1)
        return -errno;
    return give_to_caller(backing_name(path));
}

static int lockfs_unlink(const char *path)
{
    return unlinkat(backing_fd, backing_name(path), 0) == -1 ? -errno : 0;
}

static int lockfs_rmdir(const char *path)
{
    return unlinkat(backing_fd, backing_name(path), AT_REMOVEDIR) == -1 ? -errno : 0;
}

static int lockfs_symlink(const char *target, const char *path)
{
    if (symlinkat(target, backing_fd, backing_name(path)) == -1)
        return -errno;
    return give_to_caller(backing_name(path));
}

static int lockfs_rename(const char *from, const char *to, unsigned int flags)
{
    if (flags & ~(unsigned int)(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (renameat2(backing_fd, backing_name(from), backing_fd, backing_name(to), flags) == -1)
        return -errno;
    return 0;
}

static int lockfs_link(const char *from, const char *to)
{
    if (linkat(backing_fd, backing_name(from), backing_fd, backing_name(to), 0) == -1)
        return -errno;
    return 0;
}

static int lockfs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    int rc;
    if (fi)
        rc = fchmod(open_file_of(fi)->fd, mode);
    else
        rc = fchmodat(backing_fd, backing_name(path), mode, 0);
    return rc == -1 ? -errno : 0;
}

static int lockfs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    int rc;
    if (fi)
        rc = fchown(open_file_of(fi)->fd, uid, gid);
    else
        rc = fchownat(backing_fd, backing_name(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return rc == -1 ? -errno : 0;
}

static int lockfs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    int rc;
    if (fi) {
        rc = ftruncate(open_file_of(fi)->fd, size);
    } else {
        int fd = openat(backing_fd, backing_name(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1)
            return -errno;
        rc = ftruncate(fd, size);
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return rc == -1 ? -errno : 0;
}

static int lockfs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    int rc;
    if (fi)
        rc = futimens(open_file_of(fi)->fd, tv);
    else
        rc = utimensat(backing_fd, backing_name(path), tv, AT_SYMLINK_NOFOLLOW);
    return rc == -1 ? -errno : 0;
}

static int keep_open_file(int fd, struct fuse_file_info *fi)
{
    struct open_file *file = malloc(sizeof *file);
    if (!file) {
        close(fd);
        return -ENOMEM;
    }
    file->fd = fd;
    file->flags = fi->flags;
    fi->fh = (uint64_t)(uintptr_t)file;
    return 0;
}

/* The flags go to the backing open as they came, O_EXCL and O_TRUNC
 * included, so that a race to create a name is decided there. */
static int lockfs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    int fd = openat(backing_fd, backing_name(path), fi->flags | O_CLOEXEC, mode);
    if (fd == -1)
        return -errno;
    int rc = give_open_to_caller(fd);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    return keep_open_file(fd, fi);
}

static int lockfs_open(const char *path, struct fuse_file_info *fi)
{
    int fd = openat(backing_fd, backing_name(path), (fi->flags & ~O_CREAT) | O_CLOEXEC);
    return fd == -1 ? -errno : keep_open_file(fd, fi);
}

static int lockfs_read(const char *path, char *buf, size_t size, off_t offset,
                       struct fuse_file_info *fi)
{
    (void)path;
    ssize_t n = pread(open_file_of(fi)->fd, buf, size, offset);
    return n == -1 ? -errno : (int)n;
}

static int lockfs_write(const char *path, const char *buf, size_t size, off_t offset,
                        struct fuse_file_info *fi)
{
    (void)path;
    ssize_t n = pwrite(open_file_of(fi)->fd, buf, size, offset);
    return n == -1 ? -errno : (int)n;
}

static int lockfs_statfs(const char *path, struct statvfs *st)
{
    (void)path;
    return fstatvfs(backing_fd, st) == -1 ? -errno : 0;
}

static int lockfs_release(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    struct open_file *file = open_file_of(fi);
    close(file->fd);
    free(file);
    return 0;
}

static int lockfs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    int fd = open_file_of(fi)->fd;
    return (datasync ? fdatasync(fd) : fsync(fd)) == -1 ? -errno : 0;
}

static int lockfs_opendir(const char *path, struct fuse_file_info *fi)
{
    int fd = openat(backing_fd, backing_name(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        close(fd);
        return -saved;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

/* The whole directory in one go: libfuse keeps it for the kernel's reads. */
static int lockfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                          struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)path;
    (void)offset;
    (void)flags;
    DIR *dir = (DIR *)(uintptr_t)fi->fh;
    rewinddir(dir);
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry)
            return errno ? -errno : 0;
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)DTTOIF(entry->d_type);
        if (fill(buf, entry->d_name, &st, 0, 0))
            return 0;
    }
}

static int lockfs_releasedir(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    closedir((DIR *)(uintptr_t)fi->fh);
    return 0;
}

static int lockfs_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    int fd = dirfd((DIR *)(uintptr_t)fi->fh);
    return (datasync ? fdatasync(fd) : fsync(fd)) == -1 ? -errno : 0;
}

/* A lock that must wait is asked for again and again without blocking, so
 * that a waiting thread still sees the waiting program being interrupted or
 * killed, and the file system being unmounted. */
static int lockfs_flock(const char *path, struct fuse_file_info *fi, int op)
{
    (void)path;
    struct open_file *file = open_file_of(fi);
    if (lock_mode == mode_none && (op & LOCK_UN) == 0)
        return -ENOLCK;
    if (lock_mode == mode_nfs && (op & LOCK_EX) && (file->flags & O_ACCMODE) == O_RDONLY)
        return -EBADF;
    if (op & (LOCK_UN | LOCK_NB))
        return flock(file->fd, op) == -1 ? -errno : 0;
    struct fuse_session *session = fuse_get_session(fuse_get_context()->fuse);
    struct timespec pause = {0, 1000000};
    while (flock(file->fd, op | LOCK_NB) == -1) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -errno;
        /* The kernel makes EINTR ERESTARTSYS, which only a signal
         * turns into EINTR or a restart: without one the program
         * would get errno 512. */
        if (fuse_interrupted())
            return -EINTR;
        if (fuse_session_exited(session))
            return -ENOTCONN;
        nanosleep(&pause, NULL);
        if (pause.tv_nsec < 16000000)
            pause.tv_nsec *= 2;
    }
    return 0;
}

/* Only with --mode=none: fcntl locks fail as well.  Without this handler
 * the kernel keeps fcntl locks itself. */
static int lockfs_lock(const char *path, struct fuse_file_info *fi, int cmd, struct flock *lock)
{
    (void)path;
    (void)fi;
    if (lock->l_type == F_UNLCK)
        return 0;
    if (cmd == F_GETLK) {
        lock->l_type = F_UNLCK;
        return 0;
    }
    return -ENOLCK;
}

static struct fuse_operations lockfs_operations = {
    .init = lockfs_init,
    .getattr = lockfs_getattr,
    .readlink = lockfs_readlink,
    .mknod = lockfs_mknod,
    .mkdir = lockfs_mkdir,
    .unlink = lockfs_unlink,
    .rmdir = lockfs_rmdir,
    .symlink = lockfs_symlink,
    .rename = lockfs_rename,
    .link = lockfs_link,
    .chmod = lockfs_chmod,
    .chown = lockfs_chown,
    .truncate = lockfs_truncate,
    .utimens = lockfs_utimens,
    .create = lockfs_create,
    .open = lockfs_open,
    .read = lockfs_read,
    .write = lockfs_write,
    .statfs = lockfs_statfs,
    .release = lockfs_release,
    .fsync = lockfs_fsync,
    .opendir = lockfs_opendir,
    .readdir = lockfs_readdir,
    .releasedir = lockfs_releasedir,
    .fsyncdir = lockfs_fsyncdir,
    .flock = lockfs_flock,
};

struct options {
    const char *mode;
    const char *backing;
    int positionals;
    int show_help;
};

static const struct fuse_opt option_spec[] = {
    {"--mode=%s", offsetof(struct options, mode), 0},
    {"-h", offsetof(struct options, show_help), 1},
    {"--help", offsetof(struct options, show_help), 1},
    FUSE_OPT_END,
};

/* The first name on the command line is the backing directory; the second,
 * the mount point, goes on to libfuse with every other option. */
static int take_positional(void *data, const char *arg, int key, struct fuse_args *args)
{
    (void)args;
    struct options *options = data;
    if (key != FUSE_OPT_KEY_NONOPT)
        return 1;
    if (options->positionals++ == 0) {
        options->backing = arg;
        return 0;
    }
    return 1;
}

static const char usage[] = "usage: lockfs --mode=nfs|none BACKING MOUNTPOINT [FUSE OPTION...]\n";

/* Mounts and serves until unmounted; the status is lockfs's exit status. */
static int run(struct fuse_args *args, const struct options *options)
{
    if (options->show_help) {
        fputs(usage, stdout);
        return 0;
    }
    if (!options->mode || options->positionals != 2) {
        fputs(usage, stderr);
        return 2;
    }
    if (strcmp(options->mode, "nfs") == 0) {
        lock_mode = mode_nfs;
    } else if (strcmp(options->mode, "none") == 0) {
        lock_mode = mode_none;
        lockfs_operations.lock = lockfs_lock;
    } else {
        fprintf(stderr, "lockfs: unknown mode \"%s\"\n%s", options->mode, usage);
        return 2;
    }
    backing_fd = open(options->backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_fd == -1) {
        fprintf(stderr, "lockfs: %s: %s\n", options->backing, strerror(errno));
        return 1;
    }
    /* The kernel has applied the creating program's umask already. */
    umask(0);
    /* Every program waiting for a lock holds a thread: with libfuse's
     * default of 10 threads, ten waiting programs would leave none for the
     * unlock that ends their wait. */
    int status = 1;
    if (fuse_opt_add_arg(args, "-f") == 0 &&
        fuse_opt_add_arg(args,
                         "-odefault_permissions,fsname=lockfs,subtype=lockfs,max_threads=256") == 0)
        status = fuse_main(args->argc, args->argv, &lockfs_operations, NULL);
    close(backing_fd);
    return status;
}

int main(int argc, char *argv[])
{
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    struct options options = {NULL, NULL, 0, 0};
    int status = 2;
    if (fuse_opt_parse(&args, &options, option_spec, take_positional) == 0)
        status = run(&args, &options);
    fuse_opt_free_args(&args);
    free((void *)options.mode);
    return status;
}
