/* Key to first pixel: presses a key with XTest and polls a small area of the screen with
 * XGetImage until a pixel there changes, for the key-to-pixel benchmark (key_pixel_bench.py).
 *
 *   bench-key-pixel WINDOW KEYS...
 *
 * First it finds the area a typed key changes: the first key is pressed, and after 400 ms the
 * window's picture is compared with the one before; the box of changed pixels (grown by 4 pixels)
 * is the area watched from then on. Then, for each further key name, it waits until the area has
 * stood still for 30 ms, presses the key, prints the microseconds from the press to the first
 * changed pixel and the press's own time in microseconds ("timeout" after 2 s), and releases it. Alternating a character and BackSpace
 * keeps the echo in the same place. Times are CLOCK_MONOTONIC. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* The area's pixels, as the screen shows them (root window coordinates). */
static XImage* grab(Display* d, int x, int y, int w, int h) {
  return XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
}

static int same(XImage* a, XImage* b) {
  return a->bytes_per_line * a->height == b->bytes_per_line * b->height &&
         memcmp(a->data, b->data, (size_t)(a->bytes_per_line * a->height)) == 0;
}

static void press(Display* d, const char* name, int down) {
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
  XTestFakeKeyEvent(d, code, down, 0);
  XFlush(d);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s WINDOW KEYS...\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window win = (Window)strtoul(argv[1], NULL, 0), child;
  XWindowAttributes wa;
  int wx = 0, wy = 0;
  if (!XGetWindowAttributes(d, win, &wa)) return 1;
  XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &wx, &wy, &child);

  XImage* before = grab(d, wx, wy, wa.width, wa.height);
  press(d, argv[2], 1);
  press(d, argv[2], 0);
  sleep_ms(400);
  XImage* after = grab(d, wx, wy, wa.width, wa.height);
  int x0 = wa.width, y0 = wa.height, x1 = -1, y1 = -1;
  for (int y = 0; y < wa.height; ++y)
    for (int x = 0; x < wa.width; ++x)
      if (XGetPixel(before, x, y) != XGetPixel(after, x, y)) {
        if (x < x0) x0 = x;
        if (y < y0) y0 = y;
        if (x > x1) x1 = x;
        if (y > y1) y1 = y;
      }
  XDestroyImage(before);
  XDestroyImage(after);
  if (x1 < 0) {
    printf("no change\n");
    return 1;
  }
  x0 = x0 > 4 ? x0 - 4 : 0;
  y0 = y0 > 4 ? y0 - 4 : 0;
  x1 = x1 + 4 < wa.width ? x1 + 4 : wa.width - 1;
  y1 = y1 + 4 < wa.height ? y1 + 4 : wa.height - 1;
  const int ax = wx + x0, ay = wy + y0, aw = x1 - x0 + 1, ah = y1 - y0 + 1;
  printf("area %d %d %d %d\n", ax, ay, aw, ah);
  fflush(stdout);

  for (int i = 3; i < argc; ++i) {
    /* Still for 30 ms: the last echo (and anything after it) is drawn. */
    XImage* base = grab(d, ax, ay, aw, ah);
    for (double still = now_us(); now_us() - still < 30000;) {
      sleep_ms(2);
      XImage* look = grab(d, ax, ay, aw, ah);
      if (!same(base, look)) {
        XDestroyImage(base);
        base = look;
        still = now_us();
      } else {
        XDestroyImage(look);
      }
    }
    const double t0 = now_us();
    press(d, argv[i], 1);
    double t1 = -1;
    while (now_us() - t0 < 2e6) {
      XImage* look = grab(d, ax, ay, aw, ah);
      const int changed = !same(base, look);
      XDestroyImage(look);
      if (changed) {
        t1 = now_us();
        break;
      }
    }
    press(d, argv[i], 0);
    XDestroyImage(base);
    if (t1 < 0)
      printf("timeout\n");
    else
      printf("%.0f %.0f\n", t1 - t0, t0);
    fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
