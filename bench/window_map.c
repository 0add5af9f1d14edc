/* Watches one X display for the first top-level window that a program started after it maps, for
 * window_start_bench.py. It selects the root's substructure and each new top-level window's own
 * structure (a window manager reparents a client before it maps it, so the client's map reaches
 * only listeners on the window itself), prints "ready" once its selection is in place, then the
 * CLOCK_MONOTONIC time in nanoseconds of the first map of a window made after that, and ends.
 *
 *     bench-window-map [TIMEOUT_SECONDS]
 */
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const double timeout_s = argc > 1 ? atof(argv[1]) : 60.0;
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);
  const long long deadline = now_ns() + (long long)(timeout_s * 1e9);
  struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == CreateNotify && ev.xcreatewindow.parent == root && !ev.xcreatewindow.override_redirect) {
        XSelectInput(dpy, ev.xcreatewindow.window, StructureNotifyMask);
      } else if (ev.type == MapNotify && !ev.xmap.override_redirect) {
        printf("%lld\n", now_ns());
        fflush(stdout);
        XCloseDisplay(dpy);
        return 0;
      }
    }
    const long long left = deadline - now_ns();
    if (left <= 0) {
      fprintf(stderr, "no window mapped\n");
      return 1;
    }
    poll(&pfd, 1, (int)(left / 1000000) + 1);
  }
}
