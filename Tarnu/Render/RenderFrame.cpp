#include "Tarnu/Render/RenderFrame.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <algorithm>
#include <system_error>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

constexpr double kSettleSeconds = 0.05;
constexpr double kWindowSettleSeconds = 1.2;

// The settle: the view's own animations move only by the render's clock, so
// the same scene draws the same picture on a fast or a loaded machine.
void settle(double seconds) {
    if (auto* manual = dynamic_cast<ManualViewClock*>(ViewClock::shared())) manual->advance(seconds);
    QElapsedTimer timer;
    timer.start();
    const auto limit = static_cast<qint64>(seconds * 1000);
    while (timer.elapsed() < limit)
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(limit - timer.elapsed()));
}

// The size the surface asks for, its wrapped text included: the hint alone
// is taken at each view's own preferred width, and text wrapped narrower
// needs the height for the width it is drawn at.
QSize naturalSize(const QWidget& surface) {
    QSize size = surface.sizeHint();
    if (surface.hasHeightForWidth()) size.setHeight(std::max(size.height(), surface.heightForWidth(size.width())));
    return size;
}

QImage draw(std::unique_ptr<QWidget> view, ColorScheme scheme, std::optional<QSize> fixed, double seconds) {
    if (!view) return {};
    auto surface = makeRenderSurface(std::move(view));
    setAppearance(surface.get(), scheme == ColorScheme::dark ? Appearance::dark : Appearance::light);
    if (fixed)
        surface->setFixedSize(*fixed);
    else
        surface->resize(naturalSize(*surface));
    surface->show();
    settle(seconds);
    // A view that grew while it settled is drawn at its grown size.
    if (!fixed && naturalSize(*surface) != surface->size()) {
        surface->resize(naturalSize(*surface));
        QCoreApplication::processEvents();
    }
    QImage image = surface->grab().toImage();
    surface->hide();
    return image;
}

std::unique_ptr<QWidget> framed(std::unique_ptr<QWidget> view, int padding, int width, Qt::Alignment alignment,
                                int spacing, bool fill) {
    auto frame = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(frame.get());
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    // The view keeps its hinted width (never more than the frame's), or with
    // `fill` takes the whole content width, in a row rather than by an
    // alignment: a row lays out wrapped text at the width the view gets,
    // where an aligned item is measured at the full width.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (alignment & Qt::AlignHCenter && !fill) row->addStretch(1);
    row->addWidget(view.release(), fill ? 1 : 0, alignment & Qt::AlignVertical_Mask);
    if (!fill) row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch();
    frame->setFixedWidth(width);
    return frame;
}

}  // namespace

std::string sceneFileName(std::string_view stem, const Scheme& scheme) {
    return std::string(stem) + "-" + std::string(scheme.name) + ".png";
}

std::unique_ptr<QWidget> paneFrame(std::unique_ptr<QWidget> view) {
    // A pane takes the whole content width, as in the settings window's
    // detail area, so every picture of a pane is as wide as the others.
    return framed(std::move(view), 28, paneFrameWidth, Qt::AlignTop | Qt::AlignLeft, 14, true);
}

std::unique_ptr<QWidget> cardFrame(std::unique_ptr<QWidget> view) {
    return framed(std::move(view), 20, cardFrameWidth, Qt::AlignTop | Qt::AlignHCenter, 0, false);
}

bool renderWidgetPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const fs::path& destination) {
    return writePNG(draw(std::move(view), scheme, std::nullopt, kSettleSeconds), destination);
}

bool renderWindowPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const fs::path& destination) {
    return writePNG(draw(std::move(view), scheme, QSize(windowRenderWidth, windowRenderHeight), kWindowSettleSeconds),
                    destination);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

RenderReport::RenderReport(std::string family, fs::path folder)
    : family_(std::move(family)), folder_(std::move(folder)), started_(std::chrono::steady_clock::now()) {}

void RenderReport::expect(const std::string& file) { expected_.push_back(file); }
void RenderReport::wrote(const std::string& file) { written_.insert(file); }
void RenderReport::fail(std::string why) { failed_ = std::move(why); }

std::vector<std::string> RenderReport::missing() const {
    std::vector<std::string> names;
    for (const auto& file : expected_)
        if (!written_.count(file)) names.push_back(file);
    return names;
}

int RenderReport::finish(std::FILE* out, std::FILE* errors) const {
    const auto absent = missing();
    if (failed_) std::fprintf(errors, "%s: %s\n", family_.c_str(), failed_->c_str());
    for (const auto& name : absent)
        std::fprintf(errors, "%s: could not write %s\n", family_.c_str(), (folder_ / name).c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::fprintf(out, "%s: %zu of %zu files in %.1f s\n", family_.c_str(), expected_.size() - absent.size(),
                 expected_.size(), seconds);
    std::fflush(out);
    return failed_ || !absent.empty() ? 1 : 0;
}

void drawPass(const std::vector<Scene>& scenes, const fs::path& folder, RenderReport& report) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    for (const auto& scheme : schemes) {
        for (const auto& scene : scenes) {
            const auto file = sceneFileName(scene.stem, scheme);
            report.expect(file);
            auto view = scene.build();
            if (!view) continue;
            const bool written = scene.window ? renderWindowPNG(std::move(view), scheme.colors, folder / file)
                                              : renderWidgetPNG(std::move(view), scheme.colors, folder / file);
            if (written) report.wrote(file);
        }
    }
}

}  // namespace tarnu::render
