/*
 * Builds the page for each onboarding step, along with the headline, wrapped note and column
 * layout that the pages here share. makeStepScreen picks the page from the flow's current step and
 * hands it what the flow and host say at that moment; the simple pages are assembled here, the
 * others come from their own classes. Pages report back through callbacks that hold the flow by
 * reference, so the flow must outlive them. CentredNote does its own measuring and painting,
 * because the height a layout reserves has to match the lines that are drawn.
 */
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/IconTile.h"
#include "Tarnu/Onboarding/Window/DriveStep.h"
#include "Tarnu/Onboarding/Window/DropStep.h"
#include "Tarnu/Onboarding/Window/EncryptionStep.h"
#include "Tarnu/Onboarding/Window/JoinSteps.h"
#include "Tarnu/Onboarding/Window/MoveSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"
#include "Tarnu/Onboarding/Window/RecoveryStep.h"
#include "Tarnu/Onboarding/Window/SearchStep.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Starts a column with a stretch at the top. Its content is centred vertically only once endColumn
// has added the matching stretch below, so every widget has to be added between the two calls.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addStretch(1);
    return layout;
}

void endColumn(QVBoxLayout* layout) { layout->addStretch(1); }

// The account line of the welcome-back page: the person symbol and the
// account's address and usage in a subtle capsule.
class AccountCapsule : public QWidget {
  public:
    explicit AccountCapsule(const QString& text) {
        setObjectName("accountLine");
        setAccessibleName(text);
        setFixedHeight(36);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 0, 14, 0);
        row->setSpacing(10);
        auto* symbol = new Symbol("person.crop.circle", 14, false, Palette::ink);
        symbol->setFixedSize(24, 24);
        row->addWidget(symbol);
        row->addWidget(makeText(text, 12.5, QFont::Normal, Palette::inkSecondary));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fill.resolve(this));
        // The radius is half the height, which makes the ends semicircles: 18 at the fixed height
        // of 36.
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
};

}  // namespace

// Empties a layout but keeps the layout itself, so it can be filled again. Must not be given null.
void clearLayout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // The widget is hidden and unparented at once so it leaves the screen now, while its
            // deletion waits for the event loop: the call may come from a signal of that very
            // widget, which must survive until its handler returns.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout is its own item, so its content is cleared first and the delete below
        // then frees the layout object. For a widget's item that delete frees only the wrapper,
        // not the widget.
        if (auto* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

// The design system's Headline draws both lines on one line each in the
// title's font, which runs the longer ones off the page.
QWidget* stepHeadline(const OnboardingTexts::Headline& text, double size, int width) {
    auto* view = new QWidget;
    view->setObjectName("headline");
    view->setAccessibleName(q(text.title));
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The width is a ceiling for each of the two notes, not a fixed size: a short title stays as
    // wide as its one line, a longer one wraps at the ceiling.
    auto* title = new CentredNote(q(text.title), size, Palette::ink, width);
    // Replaces the font the note's constructor set. Measuring and painting both read the widget's
    // current font, so the wrapping follows. The last argument grows with the size: 52 gives
    // -0.624, 42 gives -0.504.
    title->setFont(designFont(size, QFont::Normal, FontDesign::serif, size * -0.012));
    title->setObjectName("headlineTitle");
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto* subtitle = new CentredNote(q(text.subtitle), 16, Palette::inkSecondary, width);
    subtitle->setObjectName("headlineSubtitle");
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    return view;
}

CentredNote::CentredNote(const QString& text, double size, AdaptiveColor color, int maximumWidth, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maximumWidth_(maximumWidth) {
    setFont(designFont(size, QFont::Normal));
    setAccessibleName(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout would never call heightForWidth and would give the note its
    // hinted height even where a narrower width needs more lines.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMaximumWidth(maximumWidth);
}

void CentredNote::setText(const QString& text) {
    // The same text again costs neither a new layout pass nor a repaint.
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    // New text may need another width or number of lines, so the layout has to ask for the size
    // again; the repaint alone would draw into the old rectangle.
    updateGeometry();
    update();
}

// A repaint is enough for a horizontal alignment, which shifts the lines without changing where
// they wrap. The vertical one is not the caller's to choose, as painting adds the top alignment
// itself.
void CentredNote::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

// The width of the text on a single line, with two spare pixels so that rounding does not push the
// last word onto a second line.
int CentredNote::naturalWidth() const { return fontMetrics().horizontalAdvance(text_) + 2; }

int CentredNote::heightForWidth(int width) const {
    // A layout asks with its column's width but places the note no wider
    // than its maximum, nor, when it aligns the note, than its one line. The
    // lines are counted at that width: counted at the column's, a narrower
    // note gets too few lines' height and its last line is cut off. A note
    // stretched wider wraps into no more lines than counted here.
    const int painted = std::max(1, std::min({width, maximumWidth(), naturalWidth()}));
    // The rectangle's height of 10000 is only generous room; what counts is the bounding height of
    // the wrapped text. In a column of 760 with a maximum of 420, a text 300 wide is measured at
    // 302 and takes one line, while one 1000 wide is measured at 420 and takes at least three. The
    // lower limit of 1 above keeps the rectangle valid when a layout asks with width 0.
    const QRect bound = fontMetrics().boundingRect(QRect(0, 0, painted, 10000), alignment_ | Qt::TextWordWrap, text_);
    return bound.height() + 2;
}

QSize CentredNote::sizeHint() const {
    // The one-line width, capped at the maximum, with the height that belongs to it: a short note
    // hints a single line, a long one its full wrapped block.
    const int width = std::min(maximumWidth_, naturalWidth());
    return {width, heightForWidth(width)};
}

void CentredNote::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_.resolve(this));
    painter.setFont(font());
    // Wraps with the same flags and font as the measuring in heightForWidth; the two must stay
    // alike or the last line can be cut off. Aligning to the top leaves any spare height below the
    // text.
    painter.drawText(rect(), alignment_ | Qt::AlignTop | Qt::TextWordWrap, text_);
}

WelcomeStep::WelcomeStep(bool joining, QWidget* parent) : QWidget(parent) {
    setObjectName("welcomeStep");
    auto* layout = column(this, 24);
    layout->addWidget(new Wordmark(92), 0, Qt::AlignHCenter);
    layout->addWidget(stepHeadline(OnboardingTexts::welcome(joining), 52, 760), 0, Qt::AlignHCenter);
    endColumn(layout);
}

AccountStep::AccountStep(OnboardingHost& host, SignInHost& signIn, bool joining, std::function<void()> onSignedIn,
                         QWidget* parent)
    : QWidget(parent) {
    setObjectName("accountStep");
    auto* layout = column(this, 28);
    layout->addWidget(stepHeadline(OnboardingTexts::account(host.account(), joining), 42), 0, Qt::AlignHCenter);
    // Decided once, when the page is built. With an account already signed in there is only the
    // headline, and the callback is dropped unused; a later sign-in does not alter this page, so
    // showing the other form takes a new one.
    if (!host.account()) {
        SignInView::Options options;
        options.onSignedIn = std::move(onSignedIn);
        signInView_ = new SignInView(signIn, std::move(options));
        layout->addWidget(signInView_, 0, Qt::AlignHCenter);
        auto* note = new CentredNote(OnboardingTexts::accountNote, 12, Palette::inkSecondary, 380);
        note->setObjectName("accountNote");
        layout->addWidget(note, 0, Qt::AlignHCenter);
    }
    endColumn(layout);
}

WelcomeBackStep::WelcomeBackStep(OnboardingHost& host, QWidget* parent) : QWidget(parent) {
    setObjectName("welcomeBackStep");
    auto* layout = column(this, 28);
    auto* mark = new BracketMark(56);
    setForeground(mark, Palette::onSolid);  // the mark draws in the foreground: the tile's contrast
    layout->addWidget(new IconTile(mark, true), 0, Qt::AlignHCenter);
    layout->addWidget(stepHeadline(OnboardingTexts::welcomeBack(host.account(), host.driveMounted()), 42), 0,
                      Qt::AlignHCenter);
    // The account can be absent, and the capsule's text needs a real one, so the line is left out
    // then. The headline above takes the optional itself.
    if (host.account())
        layout->addWidget(new AccountCapsule(q(OnboardingTexts::accountLine(*host.account()))), 0, Qt::AlignHCenter);
    endColumn(layout);
}

OtherAccountStep::OtherAccountStep(OnboardingHost& host, QWidget* parent) : QWidget(parent) {
    setObjectName("otherAccountStep");
    auto* layout = column(this, 28);
    layout->addWidget(new IconTile(new Symbol("person.2", 40, false, Palette::onSolid), false), 0, Qt::AlignHCenter);
    layout->addWidget(stepHeadline(OnboardingTexts::otherAccount(), 42), 0, Qt::AlignHCenter);
    // Both the stored address and the current account are handed over as optionals, since a
    // computer may have no stored address to name.
    auto* note = new CentredNote(q(OnboardingTexts::otherAccountExplanation(host.setupEmail(), host.account())), 12.5,
                                 Palette::inkSecondary, 420);
    note->setObjectName("otherAccountExplanation");
    layout->addWidget(note, 0, Qt::AlignHCenter);
    endColumn(layout);
}

PlaceholderStep::PlaceholderStep(OnboardingFlow& flow, OnboardingStep step, QWidget* parent) : QWidget(parent) {
    setObjectName("placeholderStep");
    struct Page {
        const char* title;
        const char* subtitle;
    };
    // A step without a case below keeps two empty lines.
    Page page{"", ""};
    switch (step) {
        case OnboardingStep::drop:
            page = {"Drop to add", "Drop files on Tarnu in the tray to add them."};
            break;
        case OnboardingStep::move:
            page = {"Make room", "Move big files to Tarnu."};
            break;
        case OnboardingStep::ready:
            page = {"You're all set", "Tarnu is ready."};
            break;
        case OnboardingStep::join:
            page = {"Join your team", "Join the team you were invited to."};
            break;
        case OnboardingStep::wait:
            page = {"Waiting for approval", "An admin of the team approves your join."};
            break;
        default:
            break;
    }
    auto* layout = column(this, 28);
    layout->addWidget(stepHeadline({page.title, page.subtitle}, 42), 0, Qt::AlignHCenter);
    // These steps' screens carry their own buttons; until they do, one quiet
    // button keeps the flow moving the way that needs no input.
    QuietButton* onward = nullptr;
    if (step == OnboardingStep::join) {
        onward = new QuietButton("Skip");
        // The page is the connection's context, so the handler ends with the page.
        QObject::connect(onward, &QAbstractButton::clicked, this, [&flow] { flow.skipJoin(); });
    }
    if (onward) {
        onward->setObjectName("placeholderOnward");
        layout->addWidget(onward, 0, Qt::AlignHCenter);
    }
    endColumn(layout);
}

// Returns a new widget without a parent, which the caller must place or delete. The page is a
// picture of the flow at this call: the joining flag, team and waiting join are read here, so a
// change in them that should swap the page needs another call.
QWidget* makeStepScreen(OnboardingFlow& flow, SignInHost& signIn, const RecoveryKeyView::Platform& keyPlatform) {
    switch (flow.step()) {
        case OnboardingStep::welcome:
            return new WelcomeStep(flow.joinFlow());
        case OnboardingStep::account:
            return new AccountStep(flow.host(), signIn, flow.joinFlow(), [&flow] { flow.signedIn(); });
        case OnboardingStep::drive:
            return new DriveStep(flow);
        case OnboardingStep::encryption: {
            // The two endings differ in what they carry: creating a vault yields a recovery key,
            // which goes to the flow and is shown by the recovery page below, while restoring one
            // yields no new key.
            auto* step = new EncryptionStep(
                flow.host(), flow.joinFlow(), [&flow](std::string key) { flow.vaultCreated(std::move(key)); },
                [&flow] { flow.vaultRestored(); });
            // Another person signed in while the step shows: their account is
            // checked. A screen the window has already let go asks nothing.
            QObject::connect(&flow, &OnboardingFlow::changed, &step->form(), [step] {
                // An unparented screen can still receive this signal, because clearLayout, for
                // one, detaches a widget before its delayed deletion runs. The form is the
                // connection's context, so the captured step is not used after the form is gone.
                if (step->parentWidget()) step->form().followAccount();
            });
            return step;
        }
        case OnboardingStep::recovery:
            return new RecoveryStep(QString::fromStdString(flow.recoveryKey()), keyPlatform);
        case OnboardingStep::search:
            return new SearchStep(flow);
        case OnboardingStep::drop:
            // Whether a tray shows the icon is asked once, here; the page gets the answer and not
            // the host.
            return new DropStep(flow.host().trayShown());
        case OnboardingStep::move:
            // Without a mover the step area stays empty.
            if (!flow.mover()) return new QWidget;
            return new MoveStep(flow);
        case OnboardingStep::ready:
            // The last step has two pages: someone who has just joined a team gets that team's
            // page, everyone else the general one.
            if (flow.joinedTeam()) return new JoinedStep(flow, *flow.joinedTeam());
            return new ReadyStep(flow);
        case OnboardingStep::join:
            return new JoinStep(flow);
        case OnboardingStep::wait:
            // The waiting page needs a join to describe, so without one the step area stays empty
            // rather than dereferencing an empty optional.
            if (!flow.waiting()) return new QWidget;
            return new WaitStep(flow, *flow.waiting());
        case OnboardingStep::back:
            return new WelcomeBackStep(flow.host());
        case OnboardingStep::otherAccount:
            return new OtherAccountStep(flow.host());
        default:
            return new PlaceholderStep(flow, flow.step());
    }
}

}  // namespace tarnu
