#pragma once

// The proxy offer: a small card near the screen's top right that offers to
// make editing proxies of one drive's clips, and the floating window that
// carries it. The card knows nothing of drives or proxies; the offer watcher
// fills it in, shows it and receives the two answers.

#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tarnu/Design/PanelSurface.h"

namespace tarnu {

class PillButton;
class QuietButton;

class ProxyOfferCard : public PanelSurface {
  public:
    struct Content {
        // The first open clip's file name, with its extension.
        QString clipName;
        // Further clips of the same drive in the offer (0 for one clip).
        int moreClips = 0;
        // The volume's folder name.
        QString driveName;
        // The editing application as the system names it.
        QString appName;
        // A frame of the first clip; the placeholder without one.
        std::optional<QImage> thumbnail;
        // Whether "Make proxies" shows its Return hint.
        bool showsKey = false;
        std::function<void()> onAccept;
        std::function<void()> onDismiss;
    };

    static constexpr int cardWidth = 372;
    static constexpr double radius = 24;

    explicit ProxyOfferCard(Content content, QWidget* parent = nullptr, std::optional<PanelLook> look = {});

    // The texts, as the card shows them. Clip, drive and application names
    // come from other computers and are only ever shown as plain text.
    static QString clipLine(const QString& clipName, int moreClips);
    static QString driveLine(const QString& driveName, const QString& appName);
    static QString explanation(const QString& appName);
    static constexpr const char* headlineTop = "Scrub 4K instantly,";
    static constexpr const char* headlineBottom = "right from the drive.";
    static constexpr const char* costNote = "Uses about 15% more space. Off any time in Settings.";
    static constexpr const char* badge = "4K";

    // The fixed width, and the height the texts need at it (the wrapped
    // explanation and cost note grow the card rather than being cut).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    PillButton* acceptButton() const { return accept_; }
    QuietButton* dismissButton() const { return dismiss_; }

  private:
    PillButton* accept_;
    QuietButton* dismiss_;
};

// The window an offer is shown in: frameless, translucent, kept above other
// windows and out of the task bar. It comes up without taking the focus from
// the editor the person is working in, and takes it only once clicked, so
// Escape and Return reach the card then. The card sits `padding` points
// inside it, leaving room for its shadow.
class OfferPanel : public QWidget {
  public:
    static constexpr int padding = 30;
    explicit OfferPanel(ProxyOfferCard* card);
    ProxyOfferCard* card() const { return card_; }

    // Where the panel goes in the available area of a screen: the card's
    // edge 12 points from the right and 8 below the top.
    static QPoint placement(const QRect& available, const QSize& panel);

    // Fades the window in on the view clock (0.25 s), or out (0.18 s) and
    // then hides it; `then` runs once the fade has ended.
    void fadeIn();
    void fadeOut(std::function<void()> then);
    double fadeLevel() const;

  private:
    void fadeTo(double target, double seconds, std::function<void()> then);

    ProxyOfferCard* card_;
    double from_ = 0;
    double to_ = 0;
    double start_ = 0;
    double duration_ = 0;
    QMetaObject::Connection frames_;
};

}  // namespace tarnu
