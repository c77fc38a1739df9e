#include "Tarnu/Onboarding/GlyphField.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr const char* ramp = " .`'-:;!ot%SX8#@";
constexpr const char* snowGlyphs = ".'`-o";

QColor rgb(int r, int g, int b, double alpha = 1.0) {
    QColor colour(r, g, b);
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// A cheap hash of a cell to [0, 1): the same cell draws the same way on every
// frame, so the pattern does not shimmer apart from its deliberate flicker.
double fin(std::uint32_t v) {
    v ^= v >> 13;
    v *= 1274126177u;
    v ^= v >> 16;
    return v / 4294967296.0;
}

// One jellyfish: a bell swimming in slow pulses along a gentle path, its
// tentacles and arms trailing below it.
struct Jelly {
    double homeX, homeY;  // share of the width and height
    double scale, alpha, period, heading;
};
constexpr std::array<Jelly, 2> jellies{{{0.2, 0.62, 1.0, 1.0, 3.6, 0.35}, {0.82, 0.3, 0.62, 0.55, 2.9, -0.4}}};

struct Light {
    double total = 0, pink = 0, yellow = 0;
};

void deposit(Light& light, double X, double Y, const Jelly& jelly, int index, double w, double h, double now) {
    const double R = std::min(w, h) * 0.21 * jelly.scale;
    const double x = w * jelly.homeX + 0.05 * w * std::sin(0.07 * now + index * 2.1);
    const double y = h * jelly.homeY + 0.04 * h * std::cos(0.05 * now + index * 1.3);
    const double heading = jelly.heading + 0.15 * std::sin(0.09 * now + index);
    double phase = std::fmod(now / jelly.period + index * 0.37, 1.0);
    const double V = phase < 0.26 ? std::sin(phase / 0.26 * pi / 2) : std::cos((phase - 0.26) / 0.74 * pi / 2);
    // Into the jellyfish's own frame: u across, v along (negative ahead).
    const double dx = (X - x) / R, dy = (Y - y) / R;
    const double c = std::cos(heading), s = std::sin(heading);
    const double u = dx * c + dy * s, v = -dx * s + dy * c;
    double total = 0, pink = 0, yellow = 0;
    // The bell: a dome, brightest at its edge, with an inner ring.
    const double bu = u / (1 - 0.15 * V), bv = v / (1 + 0.1 * V);
    if (bv < 0.08) {
        const double e = std::sqrt(bu * bu + (bv / 0.8) * (bv / 0.8));
        if (e < 1.05) {
            total += 0.12 + 0.75 * std::pow(std::min(e, 1.0), 8);
            pink += 0.35 * std::exp(-std::pow((e - 0.5) / 0.06, 2));
        }
    }
    // The rim under the bell.
    if (std::abs(bu) < 1.0) yellow += 0.4 * std::exp(-std::pow((bv - 0.08) / 0.04, 2));
    // Ten tentacles and four arms below it, swaying.
    if (v > 0.06 && v < 3.4 && std::abs(u) < 1.3) {
        for (int k = 0; k < 10; ++k) {
            const double L = 2.3 + 1.3 * fin(static_cast<std::uint32_t>(k * 2654435761u + index));
            const double a = (v - 0.06) / L;
            if (a > 1) continue;
            const double lx =
                (1 - 0.3 * a) * (1.84 * k / 9 - 0.92) + 0.2 * a * std::sin(1.7 * k - 5.5 * a + 1.25 * now);
            total += 0.3 * std::pow(1 - a, 0.8) * std::exp(-std::pow((u - lx) / 0.05, 2));
        }
        for (int arm = 0; arm < 4; ++arm) {
            const double a = (v - 0.1) / 1.7;
            if (a < 0 || a > 1) continue;
            const double lx = (0.18 * arm - 0.27) * (1 - 0.5 * a) + 0.12 * a * std::sin(2.1 * arm + 0.9 * now - 4 * a);
            total += 0.5 * std::pow(1 - a, 0.6) * std::exp(-std::pow((u - lx) / (0.08 * (1 - 0.5 * a) + 0.02), 2));
        }
    }
    total += pink + yellow;
    light.total += total * jelly.alpha;
    light.pink += pink * jelly.alpha;
    light.yellow += yellow * jelly.alpha;
}

}  // namespace

GlyphField::GlyphField(bool calm, qreal opacity, QWidget* parent) : QWidget(parent), calm_(calm), opacity_(opacity) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Thirty frames a second is all the slow drift needs; with reduced
    // motion the field stands still and is not redrawn.
    ticks_.setInterval(1000 / 30);
    connect(&ticks_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void GlyphField::setCalm(bool calm) {
    if (calm_ == calm) return;
    calm_ = calm;
    update();
}

QImage GlyphField::frame(QSize size, double now) const {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (size.isEmpty()) return image;
    const double w = size.width(), h = size.height();
    image.fill(rgb(5, 9, 17));
    const double cw = std::clamp(w / 96, 7.0, 13.0), ch = cw / 0.7;
    const int cols = static_cast<int>(std::ceil(w / cw)), rows = static_cast<int>(std::ceil(h / ch));
    QPainter painter(&image);
    painter.setPen(rgb(11, 18, 32));
    for (int i = 0; i <= cols; ++i)
        painter.drawLine(QPointF(std::round(i * cw) + 0.5, 0), QPointF(std::round(i * cw) + 0.5, h));
    for (int i = 0; i <= rows; ++i)
        painter.drawLine(QPointF(0, std::round(i * ch) + 0.5), QPointF(w, std::round(i * ch) + 0.5));

    // Brightness of every cell from both jellyfish, dimmed in the clear zone
    // in the middle so the page over it stays readable.
    std::vector<Light> cells(static_cast<std::size_t>(cols) * rows);
    const double cx = 0.5 * w, cy = 0.44 * h, rv = std::min(w, h) * (calm_ ? 0.36 : 0.3);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            const double X = (col + 0.5) * cw, Y = (row + 0.5) * ch;
            Light& light = cells[static_cast<std::size_t>(row) * cols + col];
            for (int j = 0; j < static_cast<int>(jellies.size()); ++j) deposit(light, X, Y, jellies[j], j, w, h, now);
            const double q = (std::hypot(X - cx, 1.7 * (Y - cy)) - 0.5 * rv) / rv;
            const double f = q >= 0 ? 0.2 + 0.8 * std::min(q, 1.0) : 0.2;
            light.total *= f;
        }

    QFont font("DejaVu Sans Mono");
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(ch * 0.6))));
    painter.setFont(font);
    painter.setRenderHint(QPainter::Antialiasing);
    auto drawGlyph = [&](int col, int row, QChar glyph, const QColor& colour) {
        painter.setPen(colour);
        painter.drawText(QRectF(col * cw, row * ch, cw, ch), Qt::AlignCenter, QString(glyph));
    };

    // Snow rises through the empty cells.
    const int flakes = static_cast<int>(cols * rows * 0.015);
    for (int i = 0; i < flakes; ++i) {
        const double s = 0.4 + 0.6 * fin(static_cast<std::uint32_t>(i) * 374761393u + 1);
        const double x0 = fin(static_cast<std::uint32_t>(i) * 668265263u + 7) * cols;
        double y = std::fmod(fin(static_cast<std::uint32_t>(i) * 2246822519u + 3) * rows - 0.55 * s * now, rows);
        if (y < 0) y += rows;
        const int col = std::min(cols - 1, static_cast<int>(x0 + 0.08 * std::sin(9 * s + 0.7 * now)));
        const int row = static_cast<int>(y);
        if (col < 0 || row >= rows || cells[static_cast<std::size_t>(row) * cols + col].total > 0.3) continue;
        const int tone = static_cast<int>(fin(static_cast<std::uint32_t>(i) + 99u) * 4);
        const double t = tone / 3.0;
        const int glyph = std::min(static_cast<int>(fin(static_cast<std::uint32_t>(i) * 31u + 5u) * 4.3), 4);
        drawGlyph(col, row, QChar(snowGlyphs[glyph]),
                  rgb(std::lround(42 + 32 * t), std::lround(53 + 33 * t), std::lround(80 + 34 * t)));
    }

    // Every lit cell: a rounded tile and one character of the density ramp.
    const double inset = std::max(0.11 * cw, 1.0), radius = std::max(0.15 * cw, 1.5);
    const int frameNo = static_cast<int>(now * 30);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            const std::size_t m = static_cast<std::size_t>(row) * cols + col;
            const Light& light = cells[m];
            const double v = light.total;
            if (v < 0.05) continue;
            const double b = v >= 1 ? 1.0 : std::min(std::pow(v, 0.6), 0.92);
            const std::uint32_t seed =
                static_cast<std::uint32_t>(row) * 668265263u + static_cast<std::uint32_t>(col) * 374761393u;
            const double t = fin(seed);
            if (b < 0.16 && t > 6 * b) continue;
            const int flicker = static_cast<int>(3 * fin(static_cast<std::uint32_t>(frameNo) * 668265263u +
                                                         static_cast<std::uint32_t>(m) * 374761393u)) -
                                1;
            const int level = std::clamp(static_cast<int>(std::lround(15 * b)) + flicker, 1, 15);
            QColor glyphColour;
            std::optional<QColor> tile;
            if (b < 0.22) {
                if (b > 0.15) tile = rgb(16, 24, 40, 0.4);
                const double k = std::min(static_cast<int>(b / 0.22 * 8), 7) / 7.0;
                glyphColour = rgb(std::lround(58 + 80 * k), std::lround(70 + 80 * k), std::lround(96 + 84 * k));
            } else if (b < 0.5) {
                tile = rgb(24, 32, 48);
                glyphColour = rgb(184, 196, 220);
            } else if (b < 0.93) {
                const double k = std::min(static_cast<int>((b - 0.5) / 0.43 * 8), 7) / 7.0;
                tile = rgb(std::lround(42 + 21 * k), std::lround(58 + 22 * k), std::lround(85 + 27 * k));
                glyphColour = rgb(184, 200, 224);
            } else {
                tile = rgb(200, 210, 230);
                glyphColour = rgb(26, 34, 51);
            }
            if (b >= 0.15) {
                const int draw = static_cast<int>(5 * t + 0.2 * now);
                const double C = fin((static_cast<std::uint32_t>(m) + 7919u) * 374761393u +
                                     static_cast<std::uint32_t>(31 * draw) * 668265263u);
                if (light.pink / v > 0.22 && C < 0.5)
                    glyphColour = rgb(224, 122, 176);
                else if ((light.yellow / v > 0.2 && C < 0.3) || C < 0.045)
                    glyphColour = rgb(220, 203, 98);
                else if (C < 0.075)
                    glyphColour = rgb(224, 122, 176);
            }
            if (tile) {
                QPainterPath path;
                path.addRoundedRect(QRectF(col * cw + inset, row * ch + inset, cw - 2 * inset, ch - 2 * inset), radius,
                                    radius);
                painter.fillPath(path, *tile);
            }
            drawGlyph(col, row, QChar(ramp[level]), glyphColour);
        }
    return image;
}

void GlyphField::toLightForm(QImage& image) {
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The hue rotation by half a turn as a linear matrix (cos = -1, sin = 0),
    // in thousandths, applied after inverting; the field is opaque, so the
    // premultiplied components are the colours themselves.
    static constexpr int m[3][3] = {{-574, 1430, 144}, {426, 430, 144}, {426, 1430, -856}};
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int in[3] = {255 - qRed(pixel), 255 - qGreen(pixel), 255 - qBlue(pixel)};
            int out[3];
            for (int i = 0; i < 3; ++i)
                out[i] = std::clamp((m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2]) / 1000, 0, 255);
            line[x] = qRgba(out[0], out[1], out[2], qAlpha(pixel));
        }
    }
}

void GlyphField::paintEvent(QPaintEvent*) {
    const double now = ViewClock::shared() && !reduceMotion() ? ViewClock::shared()->now() : 0.0;
    QImage image = frame(size(), now);
    QPainter painter(this);
    painter.setOpacity(opacity_);
    if (appearanceOf(this) == Appearance::dark) {
        painter.setCompositionMode(QPainter::CompositionMode_Screen);
    } else {
        toLightForm(image);
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    }
    painter.drawImage(0, 0, image);
}

void GlyphField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!reduceMotion()) ticks_.start();
}

void GlyphField::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ticks_.stop();
}

}  // namespace tarnu
