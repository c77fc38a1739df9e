#pragma once

// The glyph field's simulation and drawing, apart from any widget: two
// jellyfish made of particles swim towards changing targets over a grid of
// monospaced cells; each frame the particles are deposited into per-cell
// brightness buffers and every lit cell is drawn as a small rounded tile
// with one character of a density ramp, a few with pink or yellow accents,
// while sparse snow rises through the empty cells.
//
// Particles live in parallel arrays of floats and the cell buffers are reused
// every frame (zeroed, reallocated only on layout), so a frame allocates
// nothing once its glyph images are cached. Every random draw comes from one
// generator seeded at creation, so a seed gives the same frames; per-cell
// variation comes from integer hashes, not from the generator. Main thread.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <array>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

class QPainter;

namespace tarnu {

class GlyphFieldModel {
  public:
    enum class Kind : std::uint8_t { bell = 0, fill = 1, rim = 2, tent = 3, arm = 4, inner = 5 };

    struct Particles {
        std::vector<Kind> kind;
        std::vector<float> a, b, c, br;
        // Each particle's brightness before the clear zone: it depends on
        // its own values only, so it is worked out once, not every frame.
        std::vector<float> intensity;
        std::size_t size() const { return kind.size(); }
    };

    struct Jelly {
        double scale = 1;
        float alpha = 1;
        double period = 3.6;
        double phase = 0;
        double x = 0, y = 0, h = 0;  // h: heading, 0 up, positive clockwise
        double tx = 0, ty = 0;
        bool side = false;
        static constexpr int history = 150;
        std::array<double, history> hx{}, hy{}, hh{};
        int hi = 0;
        Particles p;
    };

    struct Snow {
        double x = 0, y = 0, s = 0;
        char g = '.';
        int c = 0;
    };

    // The colours a frame is drawn in: the dark look as designed, or the
    // light look with every colour inverted and its hue turned half a turn.
    struct Colours {
        QColor background, gridLine, faintTile, darkTile, lightTile;
        QColor glyphMid, glyphBright, glyphOnLight, pink, yellow;
        std::array<QColor, 8> dim, tiles;
        std::array<QColor, 4> snow;
        static const Colours& dark();
        static const Colours& light();
    };

    // What the last `draw` did, for tests and the benchmark.
    struct FrameStats {
        int cells = 0;      // lit cells drawn
        int minLevel = 16;  // lowest ramp index drawn (16: none)
        int snowDrawn = 0;
        float hi = 0, mid = 0;  // the normalisation
    };

    static constexpr const char* ramp = " .`'-:;!ot%SX8#@";
    static constexpr const char* snowGlyphs = ".'`-o";

    // `reduced`: the reduce-motion setting, read once by the caller.
    GlyphFieldModel(std::uint64_t seed, bool reduced);

    bool calm = false;
    bool reduced() const { return reduced_; }

    // Lays the field out for a size in points and the device pixel ratio of
    // the grid image; nothing unless both sides are positive.
    void layout(double width, double height, double scale);
    // One frame tick at `now` (seconds): swims and drifts unless reduced.
    void tick(double now);
    // Zeroes the cell buffers and deposits both jellyfish at `now`.
    void deposit(double now);
    // Draws the grid image into the painter's device at the field's size.
    void drawGrid(QPainter& painter) const;
    // Deposits, then draws grid, snow and the cell pass.
    void draw(QPainter& painter, double now);
    // A whole frame at the layout's size and scale.
    QImage frame(double now);

    void setColours(const Colours& colours);
    // Where the window shows text and controls over the field (headings,
    // hints, the step dots), in points: no glyph, tile or snow is drawn in a
    // cell that touches one, so nothing crosses what a person reads. Kept
    // across layouts.
    void setKeepClear(std::vector<QRectF> areas);
    const std::vector<QRectF>& keepClear() const { return keepClearAreas_; }
    // Whether the cell lies in one of those areas.
    bool keptClear(int col, int row) const;
    const Colours& colours() const { return *colours_; }

    int cols() const { return cols_; }
    int rows() const { return rows_; }
    double cellWidth() const { return cw_; }
    double cellHeight() const { return ch_; }
    double width() const { return w_; }
    double height() const { return h_; }
    std::uint64_t frameNo() const { return frameNo_; }
    const std::array<Jelly, 2>& jellies() const { return jellies_; }
    const std::vector<Snow>& snow() const { return snow_; }
    const std::vector<float>& brightness() const { return acc_; }
    const FrameStats& stats() const { return stats_; }

    // The normalisation of a brightness buffer: values at 97 % and 92 % of
    // the sorted values of at least 0.05; 1 and 10^9 when there are none.
    static std::pair<float, float> normalisation(const std::vector<float>& acc, std::vector<float>& scratch);
    // Dark colour to its light-look form: inverted, hue turned by half a turn.
    static QColor lightForm(const QColor& colour);

  private:
    double uniform(double low, double high);
    float uniformF(float low, float high);
    double gaussian();
    void makeParticles(Jelly& jelly);
    void newTarget(Jelly& jelly);
    void swim(Jelly& jelly, double dt);
    void depositOne(const Jelly& jelly, double now);
    void drawChar(QPainter& painter, int col, int row, char glyph, const QColor& colour);
    void drawTile(QPainter& painter, int col, int row, const QColor& colour);
    void buildGrid();
    void buildKeepClear();

    std::mt19937_64 random_;
    bool reduced_;
    double last_ = -1;
    std::uint64_t frameNo_ = 0;
    double w_ = 0, h_ = 0, scale_ = 2;
    double cw_ = 9.0, ch_ = 12.9;
    int cols_ = 0, rows_ = 0;
    int fontPixels_ = 8;
    std::vector<float> acc_, pinkW_, yelW_, scratch_;
    std::vector<QRectF> keepClearAreas_;
    // One flag per cell, from the areas; empty while there are none.
    std::vector<std::uint8_t> keepClear_;
    std::array<Jelly, 2> jellies_;
    std::vector<Snow> snow_;
    QImage grid_;
    const Colours* colours_;
    // One image per (character, colour), at the device scale; cleared on
    // every layout and change of colours, since the cell size or look changed.
    std::unordered_map<std::uint64_t, QImage> glyphs_;
    // One rounded tile per fill colour, likewise: flattening a rounded
    // rectangle per lit cell would cost more than the rest of the frame.
    std::unordered_map<QRgb, QImage> tiles_;
    FrameStats stats_;
};

}  // namespace tarnu
