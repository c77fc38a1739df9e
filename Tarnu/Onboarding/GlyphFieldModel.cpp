/*
 * Simulates and paints a grid of characters in which two particle jellyfish swim through drifting
 * snow. layout() has to come first with a positive size: it fixes the cells, sizes the per-cell
 * sums and sets the start points. tick() then moves the bodies and flakes, and draw() adds every
 * particle to its cell, scales the sums by the frame's own brightest cells and turns each into a
 * character, a colour and perhaps a tile. Character and tile images are cached for one cell size
 * and palette, and dropped when either changes.
 */
#include "Tarnu/Onboarding/GlyphFieldModel.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace tarnu {
namespace {

constexpr double pi = 3.14159265358979323846;

// The hash finisher of the per-cell variation, to [0, 1).
double fin(std::uint32_t v) {
    // The shifts and the wrapping 32-bit product spread each input bit over the word; dividing by
    // 2 to the 32nd keeps the result below 1. The same input gives the same value, which keeps a
    // cell's look steady between frames.
    v ^= v >> 13;
    v *= 1274126177u;
    v ^= v >> 16;
    return v / 4294967296.0;
}

QColor packed(std::uint32_t rgb, double alpha = 1) {
    // Takes the colour as 0xRRGGBB: 0xE07AB0 becomes 224, 122, 176.
    QColor colour(static_cast<int>(rgb >> 16 & 0xFF), static_cast<int>(rgb >> 8 & 0xFF), static_cast<int>(rgb & 0xFF));
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

int roundHalfAway(double value) { return static_cast<int>(std::lround(value)); }

GlyphFieldModel::Colours darkColours() {
    GlyphFieldModel::Colours c;
    c.background = packed(0x050911);
    c.gridLine = packed(0x0B1220);
    c.faintTile = packed(0x101828, 0.4);
    c.darkTile = packed(0x182030);
    c.lightTile = packed(0xC8D2E6);
    c.glyphMid = packed(0xB8C4DC);
    c.glyphBright = packed(0xB8C8E0);
    c.glyphOnLight = packed(0x1A2233);
    c.pink = packed(0xE07AB0);
    c.yellow = packed(0xDCCB62);
    // Two ramps of eight steps, dark to bright: dim runs from (58, 70, 96) to (138, 150, 180) and
    // tiles from (42, 58, 85) to (63, 80, 112). draw() picks the step from the cell's brightness.
    for (int i = 0; i < 8; ++i) {
        const double t = i / 7.0;
        c.dim[i] = QColor(roundHalfAway(58 + 80 * t), roundHalfAway(70 + 80 * t), roundHalfAway(96 + 84 * t));
        c.tiles[i] = QColor(roundHalfAway(42 + 21 * t), roundHalfAway(58 + 22 * t), roundHalfAway(85 + 27 * t));
    }
    for (int i = 0; i < 4; ++i) {
        const double t = i / 3.0;
        c.snow[i] = QColor(roundHalfAway(42 + 32 * t), roundHalfAway(53 + 33 * t), roundHalfAway(80 + 34 * t));
    }
    return c;
}

GlyphFieldModel::Colours lightColours() {
    // The field's few colours turned once; drawing with them gives the light
    // look without a pass over every pixel of every frame.
    GlyphFieldModel::Colours c = darkColours();
    // Each single colour has to be listed here; one added to Colours but not to this list would
    // keep its dark form in the light look.
    for (QColor* colour : {&c.background, &c.gridLine, &c.faintTile, &c.darkTile, &c.lightTile, &c.glyphMid,
                           &c.glyphBright, &c.glyphOnLight, &c.pink, &c.yellow})
        *colour = GlyphFieldModel::lightForm(*colour);
    for (auto& colour : c.dim) colour = GlyphFieldModel::lightForm(colour);
    for (auto& colour : c.tiles) colour = GlyphFieldModel::lightForm(colour);
    for (auto& colour : c.snow) colour = GlyphFieldModel::lightForm(colour);
    return c;
}

// The pulse of a jellyfish's swim at its phase: a quick contraction, then a
// slow glide.
double pulse(double phase) {
    // Rises from 0 to 1 over the first 26% of the phase and falls back to 0 over the rest: 0.13
    // and 0.63 both give about 0.71. The halves meet at 1 and the ends at 0, so there is no jump
    // when the phase wraps.
    return phase < 0.26 ? std::sin(phase / 0.26 * pi / 2) : std::cos((phase - 0.26) / 0.74 * pi / 2);
}

}  // namespace

const GlyphFieldModel::Colours& GlyphFieldModel::Colours::dark() {
    // Built at first use and kept for the whole run, so its address is stable; setColours tells
    // palettes apart by address.
    static const Colours colours = darkColours();
    return colours;
}

const GlyphFieldModel::Colours& GlyphFieldModel::Colours::light() {
    static const Colours colours = lightColours();
    return colours;
}

QColor GlyphFieldModel::lightForm(const QColor& colour) {
    // The hue rotation by half a turn as a linear matrix (cos = -1, sin = 0),
    // in thousandths, applied after inverting.
    static constexpr int m[3][3] = {{-574, 1430, 144}, {426, 430, 144}, {426, 1430, -856}};
    // Each matrix row adds up to 1000, so greys stay grey. The dark background (5, 9, 17) inverts
    // to (250, 246, 238) and comes out as (242, 246, 254). Strong colours can leave the range,
    // which is why the sums are clamped.
    const int in[3] = {255 - colour.red(), 255 - colour.green(), 255 - colour.blue()};
    int out[3];
    for (int i = 0; i < 3; ++i)
        out[i] = std::clamp((m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2]) / 1000, 0, 255);
    QColor turned(out[0], out[1], out[2]);
    turned.setAlphaF(colour.alphaF());
    return turned;
}

GlyphFieldModel::GlyphFieldModel(std::uint64_t seed, bool reduced)
    : random_(seed), reduced_(reduced), colours_(&Colours::dark()) {
    const double scales[2] = {1.0, 0.62};
    const float alphas[2] = {1.0f, 0.55f};
    const double periods[2] = {3.6, 2.9};
    // The draws come from one generator in a fixed order, so a seed gives the same field each
    // time; adding or moving a draw changes everything after it.
    for (int j = 0; j < 2; ++j) {
        Jelly& jelly = jellies_[j];
        jelly.scale = scales[j];
        jelly.alpha = alphas[j];
        jelly.period = periods[j];
        jelly.phase = uniform(0, 1);
        jelly.side = uniform(0, 1) < 0.5;
        makeParticles(jelly);
    }
}

double GlyphFieldModel::uniform(double low, double high) {
    // Dropping 11 bits of a 64-bit draw leaves 53, as many as a double holds exactly, so `unit`
    // can be 0 but never 1.
    const double unit = static_cast<double>(random_() >> 11) * 0x1.0p-53;
    return low + (high - low) * unit;
}

float GlyphFieldModel::uniformF(float low, float high) {
    // The same with 24 bits, the precision of a float.
    const float unit = static_cast<float>(random_() >> 40) * 0x1.0p-24f;
    return low + (high - low) * unit;
}

double GlyphFieldModel::gaussian() {
    // The Box-Muller method: two uniform numbers give one normal one with mean 0 and deviation 1.
    // Zeros are drawn again because the logarithm of 0 is infinite.
    double u1 = 0, u2 = 0;
    while (u1 == 0) u1 = uniform(0, 1);
    while (u2 == 0) u2 = uniform(0, 1);
    return std::sqrt(-2 * std::log(u1)) * std::cos(6.2832 * u2);
}

void GlyphFieldModel::makeParticles(Jelly& jelly) {
    // The counts follow the body's area, so both bodies look equally dense: of 7000 bell particles
    // the full-size one gets 3850 and the one at scale 0.62 gets 1479.
    const float t = 0.55f * static_cast<float>(jelly.scale * jelly.scale);
    Particles& p = jelly.p;
    // Adds one particle to all six arrays, which must stay equally long because depositOne reads
    // them by one index. The brightness depends only on values that never change, so it is worked
    // out here once instead of in every frame.
    auto add = [&](Kind kind, float a, float b, float c, float br) {
        p.kind.push_back(kind);
        p.a.push_back(a);
        p.b.push_back(b);
        p.c.push_back(c);
        p.br.push_back(br);
        double I = 0;
        switch (kind) {
            case Kind::bell: {
                // The eighth power of the sine lifts only the crown of the bell, up to 2.6 times
                // at its middle, and leaves the sides as they are.
                const double s2 = std::sin(a) * std::sin(a), s4 = s2 * s2;
                I = (70 + 110 * double(br) * br) * (1 + 1.6 * s4 * s4);
                break;
            }
            case Kind::fill:
                I = 26;
                break;
            case Kind::inner:
                I = 40 + 50 * double(br);
                break;
            case Kind::rim:
                I = 50 + 70 * double(br);
                break;
            case Kind::tent:
                // Fades to nothing at the tip, where `a` is 1; `a` never exceeds 1, so the base of
                // the power isn't negative.
                I = (22 + 70 * double(br)) * std::pow(1 - double(a), 0.8);
                break;
            case Kind::arm:
                I = (34 + 90 * double(br)) * std::pow(1 - double(a), 0.6);
                break;
        }
        p.intensity.push_back(static_cast<float>(I));
    };
    const float fpi = static_cast<float>(pi);
    for (int i = 0, n = static_cast<int>(7000 * t); i < n; ++i)
        add(Kind::bell, uniformF(0, fpi), static_cast<float>(1 - 0.07 * std::abs(gaussian())), 0,
            0.35f + 0.65f * uniformF(0, 1));
    // The square root spreads the points evenly over the area; a plain uniform radius would crowd
    // them at the centre.
    for (int i = 0, n = static_cast<int>(5200 * t); i < n; ++i)
        add(Kind::fill, uniformF(0, fpi), 0.96f * std::sqrt(uniformF(0, 1)), 0, uniformF(0, 1));
    for (int i = 0, n = static_cast<int>(1600 * t); i < n; ++i)
        add(Kind::inner, uniformF(0, fpi), static_cast<float>(0.5 + 0.04 * gaussian()), 0, uniformF(0, 1));
    for (int i = 0, n = static_cast<int>(1800 * t); i < n; ++i)
        add(Kind::rim, uniformF(0, 1), static_cast<float>(gaussian()), 0, uniformF(0, 1));
    for (int j = 0; j < 10; ++j) {
        // One length per tentacle, shared by its particles. It is packed with the tentacle's
        // number into one float as number plus length / 10, which works only for lengths below 10:
        // number 4 with length 3 is stored as 4.3.
        const float length = uniformF(2.3f, 3.6f);
        for (int i = 0, n = static_cast<int>(1100 * t); i < n; ++i)
            add(Kind::tent, std::pow(uniformF(0, 1), 0.8f), static_cast<float>(gaussian()), length / 10 + j,
                uniformF(0, 1));
    }
    for (int j = 0; j < 4; ++j)
        for (int i = 0, n = static_cast<int>(2200 * t); i < n; ++i)
            add(Kind::arm, std::pow(uniformF(0, 1), 0.9f), static_cast<float>(gaussian()), static_cast<float>(j),
                uniformF(0, 1));
}

void GlyphFieldModel::layout(double width, double height, double scale) {
    // Written this way to refuse NaN as well as zero and negative sizes; the earlier layout then
    // stays in force.
    if (!(width > 0) || !(height > 0)) return;
    w_ = width;
    h_ = height;
    scale_ = scale > 0 ? scale : 2;
    // A cell is a 96th of the width, held between 7 and 13: a width of 960 gives 96 columns of 10,
    // 500 gives 72 of 7 and 1920 gives 148 of 13. The column and row counts are rounded up, so the
    // last ones may stick out past the edge.
    cw_ = std::clamp(width / 96, 7.0, 13.0);
    ch_ = cw_ / 0.7;
    cols_ = static_cast<int>(std::ceil(width / cw_));
    rows_ = static_cast<int>(std::ceil(height / ch_));
    const std::size_t cells = static_cast<std::size_t>(cols_) * rows_;
    acc_.assign(cells, 0);
    pinkW_.assign(cells, 0);
    yelW_.assign(cells, 0);
    scratch_.clear();
    // Room for every cell, so that normalisation() needn't allocate while frames are drawn.
    scratch_.reserve(cells);
    fontPixels_ = std::max(1, roundHalfAway(ch_ * 0.6));
    // The cached images have the old cell size and would be drawn wrongly in the new grid.
    glyphs_.clear();
    tiles_.clear();
    buildGrid();
    // The areas are kept in the field's coordinates and have to be mapped to the new cells.
    buildKeepClear();
    // The swim starts again from the start points.
    const double starts[2][3] = {{0.2, 0.62, 0.35}, {0.82, 0.3, -0.4}};
    for (int j = 0; j < 2; ++j) {
        Jelly& jelly = jellies_[j];
        jelly.x = starts[j][0] * w_;
        jelly.y = starts[j][1] * h_;
        jelly.h = starts[j][2];
        // The whole trail starts at the start point; otherwise lagging tentacles would be drawn
        // where the body was before this layout.
        jelly.hx.fill(jelly.x);
        jelly.hy.fill(jelly.y);
        jelly.hh.fill(jelly.h);
        newTarget(jelly);
    }
    snow_.clear();
    // One flake per 67 cells or so: 96 columns by 40 rows give 57.
    const int flakes = static_cast<int>(cols_ * rows_ * 0.015);
    snow_.reserve(static_cast<std::size_t>(flakes));
    for (int i = 0; i < flakes; ++i) {
        Snow flake;
        flake.x = uniform(0, cols_);
        flake.y = uniform(0, rows_);
        flake.s = uniform(0.4, 1);
        // Cutting a number below 4.3 gives 0 to 3 about 23% of the time each and 4 only about 7%,
        // so the fifth character is rare.
        flake.g = snowGlyphs[std::min(static_cast<int>(uniform(0, 4.3)), 4)];
        // The top two bits of the draw give 0 to 3, one of the four snow colours.
        flake.c = static_cast<int>(random_() >> 62);
        snow_.push_back(flake);
    }
}

void GlyphFieldModel::buildGrid() {
    // Painted in device pixels; the pixel ratio is set only after the painting, or the coordinates
    // would be scaled twice. The added half puts each one-pixel line on the middle of a pixel.
    const int pw = static_cast<int>(w_ * scale_), ph = static_cast<int>(h_ * scale_);
    QImage image(pw, ph, QImage::Format_ARGB32_Premultiplied);
    // When the image can't be made, the previous grid is kept.
    if (image.isNull()) return;
    image.fill(colours_->background);
    QPainter painter(&image);
    painter.setPen(QPen(colours_->gridLine, 1));
    for (int i = 0; i <= cols_; ++i) {
        const double x = std::round(i * cw_ * scale_) + 0.5;
        painter.drawLine(QPointF(x, 0), QPointF(x, ph));
    }
    for (int i = 0; i <= rows_; ++i) {
        const double y = std::round(i * ch_ * scale_) + 0.5;
        painter.drawLine(QPointF(0, y), QPointF(pw, y));
    }
    painter.end();
    image.setDevicePixelRatio(scale_);
    grid_ = std::move(image);
}

void GlyphFieldModel::setColours(const Colours& colours) {
    // Only the address is kept, so the palette has to outlive the model, as the two static ones
    // do.
    if (colours_ == &colours) return;
    colours_ = &colours;
    // Cached images are keyed by colour, so old ones would merely take up room, but the grid image
    // has its colours painted in and must be made again.
    glyphs_.clear();
    tiles_.clear();
    if (cols_ > 0) buildGrid();
}

void GlyphFieldModel::newTarget(Jelly& jelly) {
    // The targets alternate between the left part (10 to 34% of the width) and the right (66 to
    // 90%), so a body keeps crossing the field.
    const bool side = jelly.side;
    jelly.side = !jelly.side;
    jelly.tx = side ? w_ * uniform(0.1, 0.34) : w_ * uniform(0.66, 0.9);
    jelly.ty = h_ * uniform(0.18, 0.82);
}

void GlyphFieldModel::swim(Jelly& jelly, double dt) {
    const double R = std::min(w_, h_) * 0.21 * jelly.scale;
    jelly.phase = std::fmod(jelly.phase + dt / jelly.period, 1.0);
    if (jelly.phase < 0) jelly.phase += 1;
    const double V = pulse(jelly.phase);
    // The push is full during the contraction and about a third in the glide: at the change the
    // speed drops from 0.66 to 0.27 body radii a second. The constant 0.06 keeps the body from
    // ever standing still.
    const double k = jelly.phase < 0.26 ? 1 : 0.35;
    const double speed = (0.6 * k * V + 0.06) * R;
    // Heading 0 points up and grows clockwise. Since y grows downwards, its difference is negated
    // here and the cosine is subtracted below; the two must agree.
    const double wanted = std::atan2(jelly.tx - jelly.x, -(jelly.ty - jelly.y));
    // Takes the shorter way round: from heading 3 to a wanted -3 the plain difference is -6, but
    // the turn is about 0.28. An exact half turn is made positive, so it always goes the same way.
    double turn = std::remainder(wanted - jelly.h, 2 * pi);
    if (turn <= -pi) turn += 2 * pi;
    jelly.h += std::clamp(turn, -1.0, 1.0) * dt * 0.45;
    jelly.x += std::sin(jelly.h) * speed * dt;
    jelly.y -= std::cos(jelly.h) * speed * dt;
    // A target counts as reached from 1.4 body radii away.
    if (std::hypot(jelly.tx - jelly.x, jelly.ty - jelly.y) < 1.4 * R) newTarget(jelly);
    // A ring of past positions with `hi` at the newest. It moves on once per tick, so the lag in
    // depositOne counts frames, not seconds.
    jelly.hi = (jelly.hi + 1) % Jelly::history;
    jelly.hx[jelly.hi] = jelly.x;
    jelly.hy[jelly.hi] = jelly.y;
    jelly.hh[jelly.hi] = jelly.h;
}

void GlyphFieldModel::tick(double now) {
    // last_ is negative until the first tick, which therefore moves nothing.
    const double dt = last_ < 0 ? 0 : now - last_;
    last_ = now;
    ++frameNo_;
    // With reduced motion neither bodies nor snow move, yet last_ and frameNo_ are kept up, and
    // the sway in depositOne goes on because it depends on `now`.
    if (reduced_ || cols_ == 0) return;
    // After a pause, such as a hidden window, the step is at most a tenth of a second, so nothing
    // leaps across the field; a clock that goes back counts as no time.
    const double step = std::clamp(dt, 0.0, 0.1);
    for (auto& jelly : jellies_) swim(jelly, step);
    for (auto& flake : snow_) {
        // Flakes are kept in cells, not pixels, and drift upwards. One that leaves at the top
        // comes back just below the last row, where draw() skips it until it has moved up.
        flake.y -= 0.55 * flake.s * step;
        flake.x += 0.08 * std::sin(9 * flake.s + 0.7 * now) * step;
        if (flake.y < 0) {
            flake.y = rows_;
            flake.x = cols_ < 2 ? uniform(0, 1) : uniform(0, cols_);
        }
    }
}

void GlyphFieldModel::depositOne(const Jelly& jelly, double now) {
    const double V = pulse(jelly.phase);
    const double R = std::min(w_, h_) * 0.21 * jelly.scale;
    const double squeeze = 1 - 0.15 * V, stretch = 1 + 0.1 * V;
    const double cx = 0.5 * w_, cy = 0.44 * h_;
    const double rv = std::min(w_, h_) * (calm ? 0.36 : 0.3);
    // The rotation of each remembered heading, once per frame, not per particle.
    std::array<double, Jelly::history> cosH, sinH;
    for (int e = 0; e < Jelly::history; ++e) {
        cosH[e] = std::cos(jelly.hh[e]);
        sinH[e] = std::sin(jelly.hh[e]);
    }
    const Particles& p = jelly.p;
    const std::size_t count = p.size();
    for (std::size_t i = 0; i < count; ++i) {
        const double a = p.a[i], b = p.b[i], c = p.c[i];
        const double I = p.intensity[i];
        double lx, ly;
        // Parts of the bell use the newest position; tentacles and arms take an older one the
        // nearer a particle is to the tip, which makes them trail. Halfway along a tentacle that
        // is 23 frames back.
        int lag = 0;
        switch (p.kind[i]) {
            case Kind::bell:
            case Kind::fill:
            case Kind::inner: {
                const double s = std::sin(a);
                lx = R * std::cos(a) * squeeze * b;
                ly = 0.06 * R * s * s - 0.78 * R * s * stretch * b;
                break;
            }
            case Kind::rim:
                lx = (2 * a - 1) * R * squeeze * 1.01;
                ly = 0.012 * R * b + (0.06 + 0.035 * std::sin(46 * a + 2.4 * now)) * R;
                break;
            case Kind::tent: {
                // Unpacks what makeParticles stored: 4.3 is tentacle 4 with length 3.
                const double k = std::floor(c);
                const double L = (c - k) * 10;
                lag = roundHalfAway(46 * a);
                // The ten roots are spread evenly from -0.92 to 0.92 of the radius. The swaying
                // term grows with `a`, so the roots stay on the bell while the tips swing.
                lx = (1 - 0.3 * a) * (1.84 * k / 9 - 0.92) * R * squeeze +
                     0.2 * R * a * std::sin(1.7 * k - 5.5 * a + 1.25 * now) + 0.01 * R * b;
                ly = R * a * L + 0.06 * R;
                break;
            }
            case Kind::arm: {
                lag = roundHalfAway(34 * a);
                const double sway = 0.45 + 0.55 * std::sin(c + 19 * a + 1.8 * now);
                lx = (0.18 * c - 0.27) * R * (1 - 0.5 * a) + 0.12 * R * a * std::sin(2.1 * c + 0.9 * now - 4 * a) +
                     0.065 * R * b * sway;
                ly = 1.7 * R * a + 0.1 * R;
                break;
            }
            default:
                continue;
        }
        // The history length is added because % keeps a negative sign in C++. It must be at least
        // 46, the largest lag, for the index to stay valid.
        const int e = (jelly.hi - lag + Jelly::history) % Jelly::history;
        const double X = lx * cosH[e] - ly * sinH[e] + jelly.hx[e];
        const double Y = lx * sinH[e] + ly * cosH[e] + jelly.hy[e];
        // Tested before the cast, which cuts towards zero and would put a particle just outside
        // the edge into column or row 0.
        if (X < 0 || Y < 0) continue;
        const int col = static_cast<int>(X / cw_), row = static_cast<int>(Y / ch_);
        if (col >= cols_ || row >= rows_) continue;
        const double dx = X - cx, dy = 1.7 * (Y - cy);
        // Dims the middle: 0.2 of the brightness up to half of rv from the centre, rising to full
        // at one and a half times rv. The factor 1.7 on dy makes that zone wider than it is high.
        const double q = (std::sqrt(dx * dx + dy * dy) - 0.5 * rv) / rv;
        const double f = q >= 0 ? 0.2 + 0.8 * std::min(q, 1.0) : 0.2;
        const float v = static_cast<float>(I / 255 * f) * jelly.alpha;
        const std::size_t m = static_cast<std::size_t>(row) * cols_ + col;
        // The yellow and pink sums hold shares of this same sum, so draw() can divide them by it
        // and get a part between 0 and 1.
        acc_[m] += v;
        if (p.kind[i] == Kind::rim) yelW_[m] += v;
        if (p.kind[i] == Kind::inner) pinkW_[m] += v;
    }
}

void GlyphFieldModel::deposit(double now) {
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    std::fill(pinkW_.begin(), pinkW_.end(), 0.0f);
    std::fill(yelW_.begin(), yelW_.end(), 0.0f);
    if (cols_ < 1) return;
    for (const auto& jelly : jellies_) depositOne(jelly, now);
}

std::pair<float, float> GlyphFieldModel::normalisation(const std::vector<float>& acc, std::vector<float>& scratch) {
    scratch.clear();
    for (float v : acc)
        if (v >= 0.05f) scratch.push_back(v);
    // With no lit cell, 1 keeps hi usable as a divisor and mid is out of any cell's reach.
    if (scratch.empty()) return {1.0f, 1e9f};
    const std::size_t n = scratch.size();
    // Positions in sorted order: of 200 lit cells, hi is at index 194 and mid at 184. Scaling by
    // these rather than by the maximum keeps a single very bright cell from darkening the rest.
    const auto hiAt = static_cast<std::size_t>(0.97f * static_cast<float>(n));
    const auto midAt = static_cast<std::size_t>(0.92f * static_cast<float>(n));
    // Two selections give the values a full sort would put there.
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(hiAt), scratch.end());
    const float hi = scratch[hiAt];
    // The first selection left the smaller values in front of hiAt, so only that part is searched.
    // With few cells both positions coincide, as for 10 cells at index 9, and hi serves for both.
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(midAt),
                     scratch.begin() + static_cast<std::ptrdiff_t>(hiAt));
    const float mid = midAt == hiAt ? hi : scratch[midAt];
    return {hi, mid};
}

void GlyphFieldModel::drawChar(QPainter& painter, int col, int row, char glyph, const QColor& colour) {
    // The character sits above the 32 colour bits, so two different pairs can't share a key.
    const std::uint64_t key = static_cast<std::uint64_t>(static_cast<unsigned char>(glyph)) << 32 | colour.rgba();
    auto found = glyphs_.find(key);
    if (found == glyphs_.end()) {
        // The character laid out once at its place inside a cell: centred
        // across, its baseline a third of the font size below the middle.
        const int pw = static_cast<int>(std::ceil(cw_ * scale_)), ph = static_cast<int>(std::ceil(ch_ * scale_));
        QImage image(pw, ph, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        image.setDevicePixelRatio(scale_);
        QPainter glyphPainter(&image);
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        // Asks for some other fixed-width font where the named one isn't installed.
        font.setStyleHint(QFont::Monospace);
        font.setPixelSize(fontPixels_);
        glyphPainter.setFont(font);
        glyphPainter.setPen(colour);
        const QString text(QChar::fromLatin1(glyph));
        const double width = QFontMetricsF(font).horizontalAdvance(text);
        glyphPainter.drawText(QPointF((cw_ - width) / 2, ch_ / 2 + 0.35 * fontPixels_), text);
        glyphPainter.end();
        found = glyphs_.emplace(key, std::move(image)).first;
    }
    painter.drawImage(QPointF(col * cw_, row * ch_), found->second);
}

void GlyphFieldModel::drawTile(QPainter& painter, int col, int row, const QColor& colour) {
    auto found = tiles_.find(colour.rgba());
    if (found == tiles_.end()) {
        // The lower bounds keep a gap and a rounding in small cells: a width of 7 uses 1 and 1.5,
        // a width of 13 uses 1.43 and 1.95.
        const double inset = std::max(0.11 * cw_, 1.0), radius = std::max(0.15 * cw_, 1.5);
        const int pw = static_cast<int>(std::ceil(cw_ * scale_)), ph = static_cast<int>(std::ceil(ch_ * scale_));
        QImage image(pw, ph, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        image.setDevicePixelRatio(scale_);
        QPainter tilePainter(&image);
        tilePainter.setRenderHint(QPainter::Antialiasing);
        tilePainter.setPen(Qt::NoPen);
        tilePainter.setBrush(colour);
        tilePainter.drawRoundedRect(QRectF(inset, inset, cw_ - 2 * inset, ch_ - 2 * inset), radius, radius);
        tilePainter.end();
        found = tiles_.emplace(colour.rgba(), std::move(image)).first;
    }
    painter.drawImage(QPointF(col * cw_, row * ch_), found->second);
}

void GlyphFieldModel::setKeepClear(std::vector<QRectF> areas) {
    keepClearAreas_ = std::move(areas);
    buildKeepClear();
}

void GlyphFieldModel::buildKeepClear() {
    // An empty mask stands for no areas at all, which lets draw() skip the lookup.
    keepClear_.clear();
    if (keepClearAreas_.empty() || cols_ < 1 || rows_ < 1) return;
    keepClear_.assign(static_cast<std::size_t>(cols_) * rows_, 0);
    for (const auto& area : keepClearAreas_) {
        if (!area.isValid()) continue;
        // Every cell the area touches, whole.
        const int firstCol = std::max(0, static_cast<int>(std::floor(area.left() / cw_)));
        // Rounding up and taking one off leaves the next cell free when the edge falls exactly on
        // a border: with cells 10 wide, an area from 12 to 30 covers columns 1 and 2.
        const int lastCol = std::min(cols_ - 1, static_cast<int>(std::ceil(area.right() / cw_)) - 1);
        const int firstRow = std::max(0, static_cast<int>(std::floor(area.top() / ch_)));
        const int lastRow = std::min(rows_ - 1, static_cast<int>(std::ceil(area.bottom() / ch_)) - 1);
        for (int row = firstRow; row <= lastRow; ++row)
            for (int col = firstCol; col <= lastCol; ++col) keepClear_[static_cast<std::size_t>(row) * cols_ + col] = 1;
    }
}

bool GlyphFieldModel::keptClear(int col, int row) const {
    if (keepClear_.empty() || col < 0 || row < 0 || col >= cols_ || row >= rows_) return false;
    return keepClear_[static_cast<std::size_t>(row) * cols_ + col] != 0;
}

void GlyphFieldModel::drawGrid(QPainter& painter) const {
    if (!grid_.isNull()) painter.drawImage(QRectF(0, 0, w_, h_), grid_);
}

void GlyphFieldModel::draw(QPainter& painter, double now) {
    stats_ = {};
    if (cols_ < 1) return;
    // Comes before the snow, which reads the sums to stay hidden behind the bodies.
    deposit(now);
    drawGrid(painter);
    for (const auto& flake : snow_) {
        const int col = static_cast<int>(flake.x), row = static_cast<int>(flake.y);
        if (col < 0 || row < 0 || col >= cols_ || row >= rows_) continue;
        if (acc_[static_cast<std::size_t>(row) * cols_ + col] > 0.3f || keptClear(col, row)) continue;
        drawChar(painter, col, row, flake.g, colours_->snow[static_cast<std::size_t>(flake.c)]);
        ++stats_.snowDrawn;
    }
    const auto [hi, mid] = normalisation(acc_, scratch_);
    stats_.hi = hi;
    stats_.mid = mid;
    const Colours& colour = *colours_;
    for (int row = 0; row < rows_; ++row) {
        for (int col = 0; col < cols_; ++col) {
            // The seed depends only on the cell's place, so `t` is the same in each frame and the
            // choices made from it don't shimmer.
            const std::uint32_t seed =
                static_cast<std::uint32_t>(row) * 668265263u + static_cast<std::uint32_t>(col) * 374761393u;
            const std::size_t m = static_cast<std::size_t>(row) * cols_ + col;
            const float v = acc_[m];
            if (v < 0.05f || (!keepClear_.empty() && keepClear_[m])) continue;
            // Cells from mid up, roughly the brightest 8%, count as full. The others are capped at
            // 0.92, below the 0.93 where the light tile begins, so only those brightest cells get
            // it.
            const double b = v >= mid ? 1.0 : std::min(std::pow(v / hi, 0.6), 0.92);
            const double t = fin(seed);
            // Thins out the faintest cells: at 0.1 about 60% stay, and near 0.16 almost all do, so
            // there is no visible border.
            if (b < 0.16 && t > 6 * b) continue;
            int flicker = 0;
            if (!reduced_)
                flicker = static_cast<int>(3 * fin(static_cast<std::uint32_t>(frameNo_) * 668265263u +
                                                   static_cast<std::uint32_t>(m) * 374761393u)) -
                          1;
            // A brightness of 0.5 gives level 8, and 7 to 9 with the flicker. The clamp keeps the
            // index within the ramp and above its entry 0.
            const int level = std::clamp(roundHalfAway(15 * b) + flicker, 1, 15);
            QColor glyph;
            const QColor* tile = nullptr;
            if (b < 0.22) {
                if (b > 0.15) tile = &colour.faintTile;
                // Spreads the range below 0.22 over the eight dim colours: 0.1 gives index 3.
                glyph = colour.dim[static_cast<std::size_t>(std::min(static_cast<int>(b / 0.22 * 8), 7))];
            } else if (b < 0.5) {
                tile = &colour.darkTile;
                glyph = colour.glyphMid;
            } else if (b < 0.93) {
                tile = &colour.tiles[static_cast<std::size_t>(std::min(static_cast<int>((b - 0.5) / 0.43 * 8), 7))];
                glyph = colour.glyphBright;
            } else {
                tile = &colour.lightTile;
                glyph = colour.glyphOnLight;
            }
            if (tile) drawTile(painter, col, row, *tile);
            if (b >= 0.15) {
                // Goes up by one every five seconds, and `t` shifts the moment for each cell, so
                // accents change here and there instead of all at once.
                const int draw = static_cast<int>(static_cast<float>(5 * t) + static_cast<float>(0.2 * now));
                const double C = fin((static_cast<std::uint32_t>(m) + 7919u) * 374761393u +
                                     static_cast<std::uint32_t>(31 * draw) * 668265263u);
                // Cells with enough of the inner ring turn pink half the time, and those with
                // enough of the rim yellow 30% of the time. Elsewhere about 4.5% become yellow and
                // 3% pink. The order matters, as all the tests share one number. The divisor is at
                // least 0.05 here.
                if (pinkW_[m] / v > 0.22f && C < 0.5)
                    glyph = colour.pink;
                else if ((yelW_[m] / v > 0.2f && C < 0.3) || C < 0.045)
                    glyph = colour.yellow;
                else if (C < 0.075)
                    glyph = colour.pink;
            }
            drawChar(painter, col, row, ramp[level], glyph);
            ++stats_.cells;
            stats_.minLevel = std::min(stats_.minLevel, level);
        }
    }
}

// Draws one frame into an image of its own at the laid-out size; before a layout the result is a
// null image.
QImage GlyphFieldModel::frame(double now) {
    if (cols_ < 1) return {};
    QImage image(static_cast<int>(w_ * scale_), static_cast<int>(h_ * scale_), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale_);
    image.fill(colours_->background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, now);
    return image;
}

}  // namespace tarnu
