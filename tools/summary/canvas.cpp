// A drawing as a list of shapes: written as SVG by hand, so that its text stays text that
// can be searched and edited, and through cairo as PDF and PNG.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "summary.h"

static const char* FONT = "DejaVu Sans";
static const double PNGSCALE = 2;  // PNG pixels per drawing unit
static const int PNGMAX = 32767;   // the widest and tallest image cairo makes

void Box(Canvas& c, double x, double y, double w, double h, unsigned rgb) {
  Shape s;
  s.kind = 'r', s.v = {x, y, w, h}, s.rgb = rgb;
  c.shapes.push_back(s);
}

void Frame(Canvas& c, double x, double y, double w, double h, unsigned rgb, double width) {
  Shape s;
  s.kind = 'f', s.v = {x, y, w, h}, s.rgb = rgb, s.width = width;
  c.shapes.push_back(s);
}

void Line(Canvas& c, const std::vector<double>& pts, unsigned rgb, double width, bool dash) {
  Shape s;
  s.kind = 'l', s.v = pts, s.rgb = rgb, s.width = width, s.dash = dash;
  c.shapes.push_back(s);
}

void Dot(Canvas& c, double x, double y, double r, unsigned rgb) {
  Shape s;
  s.kind = 'c', s.v = {x, y, r}, s.rgb = rgb;
  c.shapes.push_back(s);
}

// Text with its baseline at y; anchor 0 puts its start at x, 0.5 its middle, 1 its end;
// angle turns it clockwise about (x, y).
// title, when given, is shown on hover in the SVG (the full text of a shortened name).
void Text(Canvas& c, double x, double y, const std::string& s, double anchor, double angle, double size,
          const std::string& title) {
  Shape t;
  t.kind = 't', t.v = {x, y}, t.text = s, t.anchor = anchor, t.angle = angle, t.size = size, t.title = title;
  c.shapes.push_back(t);
}

static cairo_t* MEASURE = nullptr;  // the context that measures text, made when first needed

static cairo_t* Measure() {
  if (!MEASURE) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    MEASURE = cairo_create(s);
    cairo_surface_destroy(s);
    cairo_select_font_face(MEASURE, FONT, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }
  return MEASURE;
}

double TextWidth(const std::string& s, double size) {
  cairo_t* cr = Measure();
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

// How far the font's glyphs reach above and below the baseline.
void TextExtent(double size, double& ascent, double& descent) {
  cairo_t* cr = Measure();
  cairo_set_font_size(cr, size);
  cairo_font_extents_t e;
  cairo_font_extents(cr, &e);
  ascent = e.ascent, descent = e.descent;
}

// Releases the font caches, so that leak checkers stay quiet; text measured later makes
// them again.
void ReleaseFonts() {
  if (MEASURE) cairo_destroy(MEASURE);
  MEASURE = nullptr;
  cairo_debug_reset_static_data();
  FcFini();
}

static std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", std::fabs(v) < 0.005 ? 0.0 : v);
  std::string s = b;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

static std::string Hex(unsigned rgb) {
  char b[8];
  std::snprintf(b, sizeof b, "#%06x", rgb & 0xffffff);
  return b;
}

static std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
  return o;
}

// The drawing as SVG; filled rectangles of one colour in a row share a group, drawn with crisp
// edges so that no seam shows between neighbouring bars. Without
// standalone (for a page that holds it), no XML namespace is written.
std::string Svg(const Canvas& c, bool standalone) {
  std::string o = standalone ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"" : "<svg";
  o += " width=\"" + std::to_string(c.w) + "\" height=\"" + std::to_string(c.h) + "\" viewBox=\"0 0 " +
       std::to_string(c.w) + " " + std::to_string(c.h) + "\" font-family=\"" + FONT + ", Verdana, sans-serif\">\n";
  o += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  bool group = false;
  unsigned fill = 0;
  for (const Shape& s : c.shapes) {
    if (group && (s.kind != 'r' || s.rgb != fill)) o += "</g>\n", group = false;
    const std::vector<double>& v = s.v;
    std::string stroke = " fill=\"none\" stroke=\"" + Hex(s.rgb) + "\" stroke-width=\"" + Num(s.width) + "\"";
    if (s.kind == 'r') {
      if (!group) o += "<g fill=\"" + Hex(s.rgb) + "\" shape-rendering=\"crispEdges\">\n", group = true, fill = s.rgb;
      o += "<rect x=\"" + Num(v[0]) + "\" y=\"" + Num(v[1]) + "\" width=\"" + Num(v[2]) + "\" height=\"" + Num(v[3]) +
           "\"/>\n";
    } else if (s.kind == 'f') {
      o += "<rect x=\"" + Num(v[0]) + "\" y=\"" + Num(v[1]) + "\" width=\"" + Num(v[2]) + "\" height=\"" + Num(v[3]) +
           "\"" + stroke + "/>\n";
    } else if (s.kind == 'l') {
      o += "<polyline points=\"";
      for (size_t i = 0; i + 1 < v.size(); i += 2) o += (i ? " " : "") + Num(v[i]) + "," + Num(v[i + 1]);
      o += "\"" + stroke + (s.dash ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
    } else if (s.kind == 'c') {
      o += "<circle cx=\"" + Num(v[0]) + "\" cy=\"" + Num(v[1]) + "\" r=\"" + Num(v[2]) + "\" fill=\"" + Hex(s.rgb) +
           "\"/>\n";
    } else {
      o += "<text x=\"" + Num(v[0]) + "\" y=\"" + Num(v[1]) + "\" font-size=\"" + Num(s.size) + "\"";
      if (s.anchor > 0) o += s.anchor < 1 ? " text-anchor=\"middle\"" : " text-anchor=\"end\"";
      if (s.angle != 0) o += " transform=\"rotate(" + Num(s.angle) + " " + Num(v[0]) + " " + Num(v[1]) + ")\"";
      o += ">" + Escape(s.text) + (s.title.empty() ? "" : "<title>" + Escape(s.title) + "</title>") + "</text>\n";
    }
  }
  if (group) o += "</g>\n";
  return o + "</svg>\n";
}

static void Colour(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, (rgb >> 16 & 0xff) / 255.0, (rgb >> 8 & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

static void Paint(const Canvas& c, cairo_t* cr) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, FONT, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const Shape& s : c.shapes) {
    const std::vector<double>& v = s.v;
    Colour(cr, s.rgb);
    cairo_set_line_width(cr, s.width);
    if (s.kind == 'r' || s.kind == 'f') {
      cairo_rectangle(cr, v[0], v[1], v[2], v[3]);
      s.kind == 'r' ? cairo_fill(cr) : cairo_stroke(cr);
    } else if (s.kind == 'l') {
      double dash[] = {4, 3};
      cairo_set_dash(cr, dash, s.dash ? 2 : 0, 0);
      for (size_t i = 0; i + 1 < v.size(); i += 2)
        i ? cairo_line_to(cr, v[i], v[i + 1]) : cairo_move_to(cr, v[i], v[i + 1]);
      cairo_stroke(cr);
      cairo_set_dash(cr, dash, 0, 0);
    } else if (s.kind == 'c') {
      cairo_new_sub_path(cr);
      cairo_arc(cr, v[0], v[1], v[2], 0, 2 * M_PI);
      cairo_fill(cr);
    } else {
      cairo_set_font_size(cr, s.size);
      cairo_text_extents_t e;
      cairo_text_extents(cr, s.text.c_str(), &e);
      cairo_save(cr);
      cairo_move_to(cr, v[0], v[1]);
      cairo_rotate(cr, s.angle * M_PI / 180);
      cairo_rel_move_to(cr, -s.anchor * e.x_advance, 0);
      cairo_show_text(cr, s.text.c_str());
      cairo_restore(cr);
    }
  }
}

static cairo_status_t Append(void* to, const unsigned char* data, unsigned int len) {
  static_cast<std::string*>(to)->append(reinterpret_cast<const char*>(data), len);
  return CAIRO_STATUS_SUCCESS;
}

// base.svg, base.pdf and base.png.
void SavePlot(const Canvas& c, const std::string& base) {
  SaveFile(base + ".svg", Svg(c, true));
  std::string pdf, png;
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(Append, &pdf, c.w, c.h);
  cairo_t* cr = cairo_create(s);
  Paint(c, cr);
  cairo_destroy(cr);
  cairo_surface_finish(s);
  cairo_status_t st = cairo_surface_status(s);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) Fail("cannot draw " + base + ".pdf: " + cairo_status_to_string(st));
  SaveFile(base + ".pdf", pdf);
  // A plot too wide for that at two pixels a unit (the bars of very many individuals) is drawn
  // at fewer; the SVG and PDF keep every bar.
  double scale = std::min(PNGSCALE, (double)PNGMAX / std::max({c.w, c.h, 1}));
  s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)(c.w * scale), (int)(c.h * scale));
  cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  Paint(c, cr);
  cairo_destroy(cr);
  st = cairo_surface_write_to_png_stream(s, Append, &png);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) Fail("cannot draw " + base + ".png: " + cairo_status_to_string(st));
  SaveFile(base + ".png", png);
}
