// summary-pngcheck FILE WIDTH HEIGHT [RRGGBB...]: exit 0 when the PNG has that size, more than
// one colour, and a pixel of every colour listed.
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <set>

// Decodes the PNG with cairo, gathers its distinct colours in a set, then tests the size and the
// colours. A failed test only sets bad, so one call reports every mismatch; wrong usage returns 2
// and an unreadable file 1 before that.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: summary-pngcheck FILE WIDTH HEIGHT [RRGGBB...]\n");
    return 2;
  }
  cairo_surface_t* s = cairo_image_surface_create_from_png(argv[1]);
  // A failed load shows in the surface's status; cairo does not return a null pointer.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: not a readable PNG\n", argv[1]);
    return 1;
  }
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  std::set<unsigned> colours;
  // Rows lie stride bytes apart. The mask drops the top byte of each 32-bit pixel, so 0xffff0000
  // is kept as 0xff0000 and matches the argument ff0000.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) colours.insert(*(unsigned*)(data + y * stride + 4 * x) & 0xffffff);
  int bad = 0;
  if (w != std::atoi(argv[2]) || h != std::atoi(argv[3])) {
    std::fprintf(stderr, "size %dx%d, expected %sx%s\n", w, h, argv[2], argv[3]);
    bad = 1;
  }
  if (colours.size() < 2) {
    std::fprintf(stderr, "blank image: one colour\n");
    bad = 1;
  }
  for (int i = 4; i < argc; i++)
    if (!colours.count((unsigned)std::strtoul(argv[i], nullptr, 16))) {
      std::fprintf(stderr, "colour %s absent\n", argv[i]);
      bad = 1;
    }
  std::printf("%dx%d, %zu colours\n", w, h, colours.size());
  cairo_surface_destroy(s);
  return bad;
}
