/* Watches a rectangle of the X screen for the result grid of the real window.
 *   grid_wait X Y W H settle FILE      waits until the rectangle holds a grid (its borders and
 *                                      text: more than 1,500 pixels off its background) and stays
 *                                      the same for 1 s, then saves it to FILE
 *   grid_wait X Y W H blank            waits until the rectangle is one colour
 *   grid_wait X Y W H run              presses Ctrl+Return (XTest) and prints the milliseconds
 *                                      to the first frame of the grid that then stays for 1 s
 * Every wait gives up after 120 s (exit status 2). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static Display *dpy;
static int x, y, w, h;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static unsigned long *grab(void) {
  XImage *img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
  if (!img) exit(1);
  unsigned long *px = malloc(sizeof *px * w * h);
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) px[j * w + i] = XGetPixel(img, i, j) & 0xffffff;
  XDestroyImage(img);
  return px;
}

/* Pixels that differ from the first one (the background at the rectangle's corner). */
static int inked(const unsigned long *px) {
  int n = 0;
  for (int i = 0; i < w * h; i++) n += px[i] != px[0];
  return n;
}

static int same(const unsigned long *a, const unsigned long *b) {
  return memcmp(a, b, sizeof *a * w * h) == 0;
}

int main(int argc, char **argv) {
  if (argc < 6) return 64;
  x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
  const char *mode = argv[5];
  dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  double deadline = now_ms() + 120000;
  if (strcmp(mode, "settle") == 0 && argc == 7) {
    unsigned long *last = grab();
    double since = now_ms();
    for (;;) {
      usleep(20000);
      unsigned long *px = grab();
      if (!same(px, last) || inked(px) < 1500) since = now_ms();
      free(last);
      last = px;
      if (now_ms() - since >= 1000) break;
      if (now_ms() > deadline) return 2;
    }
    FILE *f = fopen(argv[6], "wb");
    if (!f || fwrite(last, sizeof *last, w * h, f) != (size_t)(w * h)) return 1;
    fclose(f);
    return 0;
  }
  if (strcmp(mode, "blank") == 0) {
    for (;;) {
      unsigned long *px = grab();
      int n = inked(px);
      free(px);
      if (n == 0) return 0;
      if (now_ms() > deadline) return 2;
      usleep(5000);
    }
  }
  if (strcmp(mode, "run") == 0) {
    KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), ret = XKeysymToKeycode(dpy, XK_Return);
    double t0 = now_ms();
    XTestFakeKeyEvent(dpy, ctrl, True, 0);
    XTestFakeKeyEvent(dpy, ret, True, 0);
    XTestFakeKeyEvent(dpy, ret, False, 0);
    XTestFakeKeyEvent(dpy, ctrl, False, 0);
    XFlush(dpy);
    /* The grid is drawn at the first frame of the picture that then stays for 1 s. */
    unsigned long *last = grab();
    double since = now_ms();
    for (;;) {
      usleep(2000);
      unsigned long *px = grab();
      if (!same(px, last) || inked(px) < 1500) since = now_ms();
      free(last);
      last = px;
      if (now_ms() - since >= 1000) break;
      if (now_ms() > deadline) return 2;
    }
    printf("%.0f\n", since - t0);
    return 0;
  }
  return 64;
}
