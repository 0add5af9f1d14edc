/* Preloaded into the reference X client of the RDP view benchmark (xfreerdp): counts the frames
 * it draws, a flush or sync of the display after at least one image was put or copied, in the
 * eight bytes of the file QUARRIN_BENCH_FRAME_COUNTER names (mapped shared, read by the
 * benchmark while the client runs). The X calls are passed on unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

typedef int Bool;

static _Atomic(uint64_t)* counter;
static atomic_int drew;
static atomic_int opened;

static void open_counter(void) {
  if (atomic_exchange(&opened, 1)) return;
  const char* path = getenv("QUARRIN_BENCH_FRAME_COUNTER");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* m = ftruncate(fd, 8) == 0 ? mmap(NULL, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (m != MAP_FAILED) counter = m;
}

static void flushed(void) {
  open_counter();
  if (atomic_exchange(&drew, 0) && counter) atomic_fetch_add(counter, 1);
}

typedef int (*PutImage)(void*, unsigned long, void*, void*, int, int, int, int, unsigned, unsigned);
typedef Bool (*ShmPutImage)(void*, unsigned long, void*, void*, int, int, int, int, unsigned, unsigned, Bool);
typedef int (*CopyArea)(void*, unsigned long, unsigned long, void*, int, int, unsigned, unsigned, int, int);
typedef int (*Flush)(void*);
typedef int (*Sync)(void*, Bool);

#define NEXT(name, type) \
  static type real;      \
  if (!real) real = (type)dlsym(RTLD_NEXT, name)

int XPutImage(void* d, unsigned long dr, void* gc, void* im, int sx, int sy, int dx, int dy, unsigned w, unsigned h) {
  NEXT("XPutImage", PutImage);
  atomic_store(&drew, 1);
  return real(d, dr, gc, im, sx, sy, dx, dy, w, h);
}

Bool XShmPutImage(void* d, unsigned long dr, void* gc, void* im, int sx, int sy, int dx, int dy, unsigned w, unsigned h,
                  Bool e) {
  NEXT("XShmPutImage", ShmPutImage);
  atomic_store(&drew, 1);
  return real(d, dr, gc, im, sx, sy, dx, dy, w, h, e);
}

int XCopyArea(void* d, unsigned long s, unsigned long dr, void* gc, int sx, int sy, unsigned w, unsigned h, int dx,
              int dy) {
  NEXT("XCopyArea", CopyArea);
  atomic_store(&drew, 1);
  return real(d, s, dr, gc, sx, sy, w, h, dx, dy);
}

int XFlush(void* d) {
  NEXT("XFlush", Flush);
  flushed();
  return real(d);
}

int XSync(void* d, Bool discard) {
  NEXT("XSync", Sync);
  flushed();
  return real(d, discard);
}
