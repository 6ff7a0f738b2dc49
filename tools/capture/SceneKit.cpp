/*
 * Draws desktop scenes through Xlib and Xft: windows, pixmaps, text and scrolling text panes.
 * SceneKit holds the display connection, the fonts and one graphics context, and caches an XftDraw
 * per drawable and an XftColor per colour as text needs them. TextPane draws through a SceneKit
 * into several targets alike, asking its source for the coloured spans of each line number.
 * codeLine and logLine compute such lines from the number alone, so a line looks the same whenever
 * it is drawn. A pane needs showFrom before scroll, because scroll reuses the pixels already
 * there.
 */
#include "tools/capture/SceneKit.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

// Each component must be within 0 to 255; a larger one would run into its neighbour's bits.
std::uint32_t rgb(int r, int g, int b) { return std::uint32_t((r << 16) | (g << 8) | b); }

SceneKit::SceneKit() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("cannot open display");
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    visual_ = DefaultVisual(display_, screen_);
    colormap_ = DefaultColormap(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    width_ = DisplayWidth(display_, screen_);
    height_ = DisplayHeight(display_, screen_);
    // Colours from rgb() and Photo pixels go to the server unconverted as pixel values, which is
    // right only where the screen's own layout is 0xRRGGBB.
    if (depth_ != 24 || visual_->red_mask != 0xFF0000 || visual_->blue_mask != 0xFF)
        throw std::runtime_error("the scenes need a 24-bit TrueColor screen (red in the high byte)");
    gc_ = XCreateGC(display_, root_, 0, nullptr);
    // Fontconfig answers with its closest match, so a missing DejaVu usually yields another font
    // with other metrics rather than null.
    mono_ = XftFontOpenName(display_, screen_, "DejaVu Sans Mono:pixelsize=15");
    sans_ = XftFontOpenName(display_, screen_, "DejaVu Sans:pixelsize=14");
    if (!mono_ || !sans_) throw std::runtime_error("cannot open the fonts (fontconfig finds none)");
}

SceneKit::~SceneKit() {
    // Xft objects and the graphics context are released through the display, so XCloseDisplay has
    // to come last.
    for (auto& [drawable, draw] : draws_) XftDrawDestroy(draw);
    for (auto& [value, colour] : colours_) XftColorFree(display_, visual_, colormap_, &colour);
    XftFontClose(display_, mono_);
    XftFontClose(display_, sans_);
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
}

Window SceneKit::makeWindow(const Rect& r, std::uint32_t background, Pixmap backgroundPixmap) {
    XSetWindowAttributes attributes{};
    // Keeps the window manager from placing or decorating the window, so it appears exactly at r,
    // without a frame.
    attributes.override_redirect = True;
    attributes.background_pixel = background;
    attributes.background_pixmap = backgroundPixmap;
    // Only one background goes into the mask. The server repaints cleared areas from it, which is
    // what repairExposures counts on.
    const unsigned long mask = CWOverrideRedirect | (backgroundPixmap != None ? CWBackPixmap : CWBackPixel);
    const Window window = XCreateWindow(display_, root_, r.x, r.y, unsigned(r.w), unsigned(r.h), 0, CopyFromParent,
                                        InputOutput, CopyFromParent, mask, &attributes);
    XMapWindow(display_, window);
    return window;
}

Pixmap SceneKit::makePixmap(int w, int h) {
    return XCreatePixmap(display_, root_, unsigned(w), unsigned(h), unsigned(depth_));
}

// The caller owns the returned pixmap; SceneKit keeps no record of it and the destructor doesn't
// free it.
Pixmap SceneKit::upload(const Photo& photo) {
    const Pixmap pixmap = makePixmap(photo.width, photo.height);
    // Created without data so that Xlib works out bytes_per_line for 32-bit row padding first; the
    // buffer is then sized from that value.
    XImage* image = XCreateImage(display_, visual_, unsigned(depth_), ZPixmap, 0, nullptr, unsigned(photo.width),
                                 unsigned(photo.height), 32, 0);
    if (!image) throw std::runtime_error("cannot create an image");
    std::vector<char> data(std::size_t(image->bytes_per_line) * std::size_t(photo.height));
    image->data = data.data();
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            XPutPixel(image, x, y, photo.pixels[std::size_t(y) * std::size_t(photo.width) + std::size_t(x)]);
    XPutImage(display_, pixmap, gc_, image, 0, 0, 0, 0, unsigned(photo.width), unsigned(photo.height));
    // XDestroyImage also frees the data pointer, so it must be cleared first or the vector's
    // memory would be freed twice.
    image->data = nullptr;  // owned by the vector
    XDestroyImage(image);
    return pixmap;
}

void SceneKit::fill(Drawable d, const Rect& r, std::uint32_t colour) {
    XSetForeground(display_, gc_, colour);
    XFillRectangle(display_, d, gc_, r.x, r.y, unsigned(r.w), unsigned(r.h));
}

// The graphics context keeps its default of reporting exposures: where part of the source is
// covered or off screen, the server sends GraphicsExpose for the destination area it couldn't
// fill. repairExposures handles those events.
void SceneKit::copy(Drawable from, Drawable to, const Rect& source, int toX, int toY) {
    XCopyArea(display_, from, to, gc_, source.x, source.y, unsigned(source.w), unsigned(source.h), toX, toY);
}

// y is the baseline, not the top. Returns the x where following text should start, which lets
// drawRow chain spans of different colours.
int SceneKit::text(Drawable d, XftFont* font, int x, int y, const std::string& text, std::uint32_t colour) {
    const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
    XftDrawStringUtf8(drawFor(d), &colourFor(colour), font, x, y, bytes, int(text.size()));
    XGlyphInfo extents{};
    XftTextExtentsUtf8(display_, font, bytes, int(text.size()), &extents);
    return x + extents.xOff;
}

void SceneKit::titleBar(Drawable d, int w, const std::string& title, bool active) {
    fill(d, {0, 0, w, titleHeight}, active ? rgb(54, 57, 63) : rgb(44, 46, 50));
    text(d, sans_, 14, 20, title, active ? rgb(235, 235, 235) : rgb(160, 160, 160));
    const std::uint32_t buttons[] = {rgb(236, 95, 90), rgb(245, 190, 80), rgb(98, 197, 84)};
    // Places the buttons from the right edge inwards: with w = 300 they start at x = 274, 252 and
    // 230, the first colour rightmost.
    for (int i = 0; i < 3; ++i) fill(d, {w - 26 - i * 22, 9, 12, 12}, buttons[i]);
}

// Refills areas that copy couldn't supply. The first XSync makes the server finish earlier
// requests, so that their events are in the queue before it is read. XClearArea restores the
// window's background, which suits windows whose whole picture is that background; anything else
// drawn in the area is lost. Other pending events are taken off the queue and dropped.
void SceneKit::repairExposures() {
    XSync(display_, False);
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == GraphicsExpose) {
            const XGraphicsExposeEvent& e = event.xgraphicsexpose;
            XClearArea(display_, e.drawable, e.x, e.y, unsigned(e.width), unsigned(e.height), False);
        }
    }
    XSync(display_, False);
}

// Creates the XftDraw on first use and keeps it until the destructor, so repeated text on one
// drawable costs a lookup only.
XftDraw* SceneKit::drawFor(Drawable d) {
    auto found = draws_.find(d);
    if (found != draws_.end()) return found->second;
    XftDraw* draw = XftDrawCreate(display_, d, visual_, colormap_);
    if (!draw) throw std::runtime_error("cannot draw text");
    draws_.emplace(d, draw);
    return draw;
}

const XftColor& SceneKit::colourFor(std::uint32_t colour) {
    auto found = colours_.find(colour);
    if (found != colours_.end()) return found->second;
    XRenderColor value{};
    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0, 128 becomes 32896
    // and 255 becomes 65535.
    value.red = std::uint16_t(((colour >> 16) & 255) * 257);
    value.green = std::uint16_t(((colour >> 8) & 255) * 257);
    value.blue = std::uint16_t((colour & 255) * 257);
    value.alpha = 0xFFFF;
    XftColor allocated{};
    if (!XftColorAllocValue(display_, visual_, colormap_, &value, &allocated))
        throw std::runtime_error("cannot allocate a colour");
    return colours_.emplace(colour, allocated).first->second;
}

TextPane::TextPane(SceneKit& kit, std::vector<Drawable> targets, Rect area, Source source, std::uint32_t background,
                   bool lineNumbers)
    : kit_(kit), targets_(std::move(targets)), area_(area), source_(std::move(source)), background_(background) {
    lineHeight_ = kit_.monoLineHeight();
    // Counts whole rows only: 100 pixels at a line height of 18 give 5 rows and leave 10 pixels of
    // plain background. An area lower than one line still gets one row.
    rows_ = std::max(1, area_.h / lineHeight_);
    if (lineNumbers) {
        XGlyphInfo extents{};
        // Measures five digits to match the %5d in drawRow; the extra 16 pixels leave room around
        // the number and before the text.
        XftTextExtentsUtf8(kit_.display(), kit_.mono(), reinterpret_cast<const FcChar8*>("00000"), 5, &extents);
        gutter_ = extents.xOff + 16;
    }
}

// Line numbers count from 0. The whole area is filled first because drawRow doesn't reach the
// strip left below the last full row.
void TextPane::showFrom(int lineNumber) {
    first_ = lineNumber;
    for (Drawable d : targets_) kit_.fill(d, area_, background_);
    for (int row = 0; row < rows_; ++row) drawRow(row);
}

// Moves the rows that stay visible up by copying and draws only the new ones. With 40 rows and
// lines = 3, rows 3 to 39 move to 0 to 36, and rows 37 to 39 are drawn. The clamp turns zero or
// less into one line and limits a step to one paneful, where nothing is left to copy.
void TextPane::scroll(int lines) {
    lines = std::clamp(lines, 1, rows_);
    first_ += lines;
    const Rect kept{area_.x, area_.y + lines * lineHeight_, area_.w, (rows_ - lines) * lineHeight_};
    for (Drawable d : targets_)
        if (kept.h > 0) kit_.copy(d, d, kept, area_.x, area_.y);
    for (int row = rows_ - lines; row < rows_; ++row) drawRow(row);
}

void TextPane::drawRow(int row) {
    const int lineNumber = first_ + row;
    const int top = area_.y + row * lineHeight_;
    const int baseline = top + kit_.mono()->ascent;
    // Asked once per row, outside the loop, so that all targets show the same line.
    const Line line = source_(lineNumber);
    for (Drawable d : targets_) {
        // Antialiased glyphs blend with what lies beneath, so the old row must be wiped before new
        // text goes on.
        kit_.fill(d, {area_.x, top, area_.w, lineHeight_}, background_);
        int x = area_.x + 6;
        if (gutter_ > 0) {
            kit_.fill(d, {area_.x, top, gutter_ - 8, lineHeight_}, rgb(37, 38, 41));
            char number[16];
            std::snprintf(number, sizeof number, "%5d", lineNumber + 1);
            kit_.text(d, kit_.mono(), area_.x + 4, baseline, number, rgb(110, 118, 129));
            x = area_.x + gutter_;
        }
        for (const Span& span : line) {
            // Tested only where a span starts: one that begins inside the area is drawn whole, and
            // those after the right edge are left out.
            if (x >= area_.x + area_.w) break;
            x = kit_.text(d, kit_.mono(), x, baseline, span.text, span.colour);
        }
    }
}

namespace {

// Hashes a line or block number with a choice number b, so that one line can make several
// unrelated but repeatable picks. Unsigned arithmetic lets the products wrap.
std::uint32_t mixBits(std::uint32_t a, std::uint32_t b) {
    std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    h ^= h >> 13;
    return h;
}

template <std::size_t N>
const char* pick(const char* const (&words)[N], int n, int which) {
    // N comes from the array itself, so tables can grow without a count to update, though that
    // changes the words picked. Calls with the same table, n and which return the same word, hence
    // the different numbers at the call sites.
    return words[mixBits(std::uint32_t(n), std::uint32_t(which)) % N];
}

const char* const nouns[] = {"buffer", "region", "cursor", "frame", "tile", "stream", "palette", "row", "rect",
                             "queue", "session", "update", "scale", "offset", "length", "pixel", "decoder"};
const char* const verbs[] = {"read", "apply", "flush", "decode", "merge", "clip", "resize", "fill", "copy", "submit"};
const char* const types[] = {"Rect", "Region", "PixelFormat", "Buffer", "Stream", "Update", "Session", "Palette"};
const char* const words[] = {"skipping", "empty", "tile", "rows", "pending", "invalid", "size", "retry", "done",
                             "queued", "copy", "bytes", "failed", "ready", "late", "dropped"};

bool isKeyword(const std::string& w) {
    static const char* const keywords[] = {"if",    "for",   "return", "auto",   "const",  "bool",    "int",
                                           "while", "else",  "void",   "static", "struct", "class",   "switch",
                                           "case",  "break", "true",   "false",  "std",    "nullptr", "unsigned"};
    return std::any_of(std::begin(keywords), std::end(keywords), [&](const char* k) { return w == k; });
}

// Colours a line of C++ roughly as an editor's highlighting does.
Line highlight(const std::string& s) {
    Line line;
    // Joins neighbouring pieces of one colour, since each span costs drawRow a separate draw and
    // measurement. In "x + y" everything is plain grey and ends up as one span.
    auto add = [&](std::string text, std::uint32_t colour) {
        if (!line.empty() && line.back().colour == colour)
            line.back().text += text;
        else
            line.push_back({std::move(text), colour});
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            add(s.substr(i), rgb(106, 153, 85));
            break;
        }
        // Starting one past i guarantees progress, whichever branch runs.
        std::size_t end = i + 1;
        if (c == '"') {
            while (end < s.size() && s[end] != '"') ++end;
            // Takes in the closing quote; the limit covers a string that is never closed, where
            // end is already at s.size().
            end = std::min(end + 1, s.size());
            add(s.substr(i, end - i), rgb(206, 145, 120));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (end < s.size() && std::isalnum(static_cast<unsigned char>(s[end]))) ++end;
            // Letters after the first digit belong to the number, so 10u or 0xFF stays in one
            // colour.
            add(s.substr(i, end - i), rgb(181, 206, 168));
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
            const std::string word = s.substr(i, end - i);
            const bool type = std::isupper(static_cast<unsigned char>(word[0]));
            add(word, isKeyword(word) ? rgb(86, 156, 214) : type ? rgb(78, 201, 176) : rgb(212, 212, 212));
        } else {
            add(std::string(1, c), rgb(212, 212, 212));
        }
        i = end;
    }
    return line;
}

}  // namespace

Line codeLine(int n) {
    // Sixteen lines make up one function. Picks keyed on function, such as noun and other, agree
    // throughout the block, while those keyed on n change from line to line. For n = 35, function
    // is 2 and the case is 3, the log call. A negative n that isn't a multiple of 16 reaches
    // default and gives an empty line.
    const int function = n / 16;
    const std::string noun = pick(nouns, function, 1), other = pick(nouns, function, 2), var = pick(nouns, n, 3);
    const std::string number = std::to_string(mixBits(std::uint32_t(n), 4) % 4096);
    std::string s;
    switch (n % 16) {
    case 0: s = "// " + std::string(pick(verbs, function, 5)) + "s the " + noun + " into the " + other + " (" +
                pick(words, function, 6) + " when " + pick(words, function, 7) + ")"; break;
    case 1: s = "bool " + std::string(pick(types, function, 8)) + "Cache::" + pick(verbs, function, 9) + "(const " +
                pick(types, function, 10) + "& " + noun + ", int " + other + ") {"; break;
    case 2: s = "    if (" + noun + ".empty() || " + other + " < " + number + ") {"; break;
    case 3: s = "        log(\"" + std::string(pick(words, n, 11)) + " " + noun + ": %d " + pick(words, n, 12) +
                "\", " + other + ");"; break;
    case 4: s = "        return false;"; break;
    case 5: s = "    }"; break;
    case 6: s = "    auto " + var + " = " + noun + ".find(\"" + pick(words, n, 13) + "\");"; break;
    case 7: s = "    for (std::size_t i = 0; i < " + noun + ".size(); ++i) {"; break;
    case 8: s = "        " + var + " += " + noun + "[i] * " + number + ";  // " + pick(words, n, 14) + " " +
                pick(words, n, 15); break;
    case 9: s = "        if (" + var + " > " + other + ") " + pick(verbs, n, 16) + "(" + var + ", " + number + ");";
        break;
    case 10: s = "    }"; break;
    case 11: s = "    " + std::string(pick(types, n, 17)) + " " + var + "{" + noun + ", " + number + "};"; break;
    case 12: s = "    " + std::string(pick(verbs, n, 18)) + "(" + var + ");"; break;
    case 13: s = "    return " + var + " != " + noun + ".end();"; break;
    case 14: s = "}"; break;
    // The blank line between functions: highlight returns no spans, and drawRow still clears and
    // numbers the row.
    default: s = ""; break;
    }
    return highlight(s);
}

Line logLine(int n) {
    char stamp[40];
    // Sixty lines share one second: n = 3725 gives 42 minutes and 2 seconds. The milliseconds are
    // hashed, so they don't rise from line to line.
    std::snprintf(stamp, sizeof stamp, "2024-05-14 09:%02d:%02d.%03d ", 41 + n / 3600 % 10, n / 60 % 60,
                  int(mixBits(std::uint32_t(n), 1) % 1000));
    // Of 20 equally likely levels, 13 are INFO, 4 DEBUG, 2 WARN and 1 ERROR. Names are padded to
    // five characters so that the columns line up.
    const std::uint32_t level = mixBits(std::uint32_t(n), 2) % 20;
    const char* name = level < 13 ? "INFO " : level < 17 ? "DEBUG" : level < 19 ? "WARN " : "ERROR";
    const std::uint32_t colour = level < 13   ? rgb(120, 200, 120)
                                 : level < 17 ? rgb(110, 150, 220)
                                 : level < 19 ? rgb(230, 200, 90)
                                              : rgb(240, 90, 80);
    char rest[160];
    std::snprintf(rest, sizeof rest, " [worker-%u] %s %s %s id=%u took %u ms", mixBits(std::uint32_t(n), 3) % 8,
                  pick(verbs, n, 4), pick(nouns, n, 5), pick(words, n, 6), mixBits(std::uint32_t(n), 7) % 100000,
                  mixBits(std::uint32_t(n), 8) % 900);
    return {{stamp, rgb(130, 130, 140)}, {name, colour}, {rest, rgb(210, 210, 210)}};
}
