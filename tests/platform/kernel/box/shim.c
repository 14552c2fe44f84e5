/* Loaded into qemu-system-x86_64 with LD_PRELOAD for the kernel step's box
 * boot: QEMU is given a host parallel port at LUMENIO_BOX_PORT (a path that
 * need not exist), and this library answers it with the simulated box
 * (shim_box.cpp), through the ppdev ioctls QEMU's parallel character device
 * makes. It also watches the file chardev at LUMENIO_BOX_MARKS, into which
 * the guest's second serial port writes its marks: each line steers the box
 * (box_host.hpp) before the guest's next access, because QEMU writes a
 * transmitted byte in the vCPU thread that made the access. Every other path
 * and descriptor goes to the C library unchanged. */
#undef _FORTIFY_SOURCE
/* For RTLD_NEXT. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/fcntl.h>
#include <linux/ppdev.h>
#include <linux/uio.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include "shim_box.h"

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int port_fd = -1;
static int marks_fd = -1;
static char line[4096];
static size_t line_length;

typedef void (*any_fn)(void);

/* The C library's function of that name (dlsym gives an object pointer). */
static any_fn next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    any_fn f = NULL;
    if (symbol == NULL) {
        abort();
    }
    memcpy(&f, &symbol, sizeof f);
    return f;
}

static int is(const char* path, const char* variable) {
    /* NOLINTNEXTLINE(concurrency-mt-unsafe): QEMU sets no variable while it runs */
    const char* wanted = getenv(variable);
    return path != NULL && wanted != NULL && wanted[0] != '\0' && strcmp(path, wanted) == 0;
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* The descriptor QEMU gets for the port: /dev/null, so that every call the
 * shim does not answer still works on it. */
static int open_port(void) {
    open_fn real = (open_fn)next("open64");
    int fd = real("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        pthread_mutex_lock(&lock);
        port_fd = fd;
        lumenio_box_start();
        pthread_mutex_unlock(&lock);
    }
    return fd;
}

static int opened(const char* path, int fd) {
    if (fd >= 0 && is(path, "LUMENIO_BOX_MARKS")) {
        marks_fd = fd;
    }
    return fd;
}

static mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (is(path, "LUMENIO_BOX_PORT")) {
        return open_port();
    }
    return opened(path, ((open_fn)next("open"))(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (is(path, "LUMENIO_BOX_PORT")) {
        return open_port();
    }
    return opened(path, ((open_fn)next("open64"))(path, flags, mode));
}

/* The fortified forms of open(), by the C library's names. */
/* NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __open_2(const char* path, int flags) {
    return open(path, flags);
}
int __open64_2(const char* path, int flags) {
    return open64(path, flags);
}
/* NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (is(path, "LUMENIO_BOX_PORT")) {
        return open_port();
    }
    return opened(path, ((openat_fn)next("openat"))(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (is(path, "LUMENIO_BOX_PORT")) {
        return open_port();
    }
    return opened(path, ((openat_fn)next("openat64"))(dir, path, flags, mode));
}

int close(int fd) {
    pthread_mutex_lock(&lock);
    if (fd >= 0 && fd == port_fd) {
        port_fd = -1;
        lumenio_box_finish();
    }
    if (fd >= 0 && fd == marks_fd) {
        marks_fd = -1;
    }
    pthread_mutex_unlock(&lock);
    return ((int (*)(int))next("close"))(fd);
}

static void take_marks(const void* data, size_t size) {
    const char* bytes = data;
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            line[line_length] = '\0';
            lumenio_box_mark(line);
            line_length = 0;
        } else if (bytes[i] != '\r' && line_length + 1 < sizeof line) {
            line[line_length++] = bytes[i];
        }
    }
    pthread_mutex_unlock(&lock);
}

ssize_t write(int fd, const void* data, size_t size) {
    ssize_t written = ((ssize_t(*)(int, const void*, size_t))next("write"))(fd, data, size);
    if (fd >= 0 && fd == marks_fd && written > 0) {
        take_marks(data, (size_t)written);
    }
    return written;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    ssize_t written = ((ssize_t(*)(int, const struct iovec*, int))next("writev"))(fd, iov, count);
    if (fd >= 0 && fd == marks_fd && written > 0) {
        size_t left = (size_t)written;
        for (int i = 0; i < count && left > 0; ++i) {
            size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
            take_marks(iov[i].iov_base, n);
            left -= n;
        }
    }
    return written;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fd < 0 || fd != port_fd) {
        return ((int (*)(int, unsigned long, void*))next("ioctl"))(fd, request, arg);
    }
    pthread_mutex_lock(&lock);
    int result = lumenio_box_ioctl(request, arg);
    pthread_mutex_unlock(&lock);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

__attribute__((destructor)) static void finish(void) {
    pthread_mutex_lock(&lock);
    if (port_fd >= 0) {
        lumenio_box_finish();
    }
    pthread_mutex_unlock(&lock);
}
