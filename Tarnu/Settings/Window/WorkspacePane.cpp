/*
 * Builds the pane by throwing its whole content away and making it again whenever a displayed
 * value changes. The source and the statistics reader supply most values directly, while the
 * workspace identifier and the computer count come from blocking readers run on worker threads.
 * Each of those two loads carries a generation number, so that only the answer to the latest
 * request is stored, and a changed answer leads to another rebuild. Members are touched on the
 * main thread alone, which is why there are no locks. The versions card is the one widget that
 * outlives a rebuild.
 */
#include "Tarnu/Settings/Window/WorkspacePane.h"

#include <openssl/crypto.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <thread>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString bytesText(std::uint64_t bytes) { return qs(byteCountText(bytes)); }
QString plural(int count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QString::fromLatin1(count == 1 ? one : many);
}

// Runs `work` on a worker and hands its answer to `done` on the main
// thread, unless the pane is gone by then.
template <typename Result>
void offMain(QPointer<WorkspacePane> pane, std::function<Result()> work, std::function<void(Result)> done) {
    // The thread is detached, so closing the pane does not wait for a slow read. The answer is
    // queued on the application object because that lives on the main thread and does not go away
    // with the pane. An exception escaping `work` would end the process, so the callers catch
    // those of their readers.
    std::thread([pane, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pane, result = std::move(result), done = std::move(done)]() mutable {
                // Checked on the main thread, where widgets are destroyed, so the pane cannot
                // vanish between the test and the call. The `done` functions capture a bare `this`
                // and depend on it.
                if (pane) done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace

// The share of the quota in use: a capsule track with the used part in the
// accent colour, in the warning colour above nine tenths.
class StorageBar : public QWidget {
  public:
    // Use above the quota is clamped to a full bar, so 12 GB of 10 GB draws like 10 of 10.
    explicit StorageBar(double fraction) : fraction_(std::clamp(fraction, 0.0, 1.0)) {
        setObjectName(QStringLiteral("usageBar"));
        setFixedHeight(6);
    }
    double fraction() const { return fraction_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(capsule(rect()), Palette::fillStrong.resolve(this));
        if (fraction_ <= 0) return;
        // The used part is at least as wide as it is high, so a small share still draws as a round
        // dot: 1% of 300 pixels would be 3 and becomes 6. Zero has already returned and draws the
        // track alone.
        QRectF used(0, 0, std::max<double>(height(), width() * fraction_), height());
        painter.fillPath(capsule(used), (fraction_ > 0.9 ? Palette::warn : Palette::accent).resolve(this));
    }

  private:
    double fraction_;
};

// The versions card has to exist before the first rebuild, which places it. That rebuild shows the
// pane at once with what is known, and the two loads fill in the rest later.
WorkspacePane::WorkspacePane(WorkspaceSource& source, QWidget* parent)
    : QWidget(parent), source_(source), reader_(new CatalogStatsReader(this, source.statsLoad())) {
    setObjectName(QStringLiteral("workspacePane"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(20);
    versionsCard_ = source_.makeVersionsCard();
    connect(reader_, &CatalogStatsReader::statsChanged, this, &WorkspacePane::rebuild);
    connect(&source_, &WorkspaceSource::drivesChanged, this, &WorkspacePane::rebuild);
    // The rebuild shows the new account's storage right away; the computer count follows when the
    // worker answers.
    connect(&source_, &WorkspaceSource::accountChanged, this, [this] {
        rebuild();
        countComputers();
    });
    connect(&source_, &WorkspaceSource::vaultStateChanged, this, &WorkspacePane::loadWorkspaceID);
    rebuild();
    loadWorkspaceID();
    countComputers();
}

void WorkspacePane::showEvent(QShowEvent*) { reader_->appear(); }
void WorkspacePane::hideEvent(QHideEvent*) { reader_->disappear(); }

QString WorkspacePane::grouped(const QString& identifier) {
    QStringList groups;
    // mid() stops at the end of the text, so a last group may be shorter: "012345678" becomes
    // "0123 4567 8", and an empty identifier stays empty.
    for (qsizetype at = 0; at < identifier.size(); at += 4) groups << identifier.mid(at, 4);
    return groups.join(QLatin1Char(' '));
}

QString WorkspacePane::countLine(int drives, int computers) {
    return QStringLiteral("Owner \u00B7 ") + plural(drives, "drive", "drives") + QStringLiteral(" \u00B7 ") +
           plural(computers, "computer", "computers");
}

// With an account the service's proxy figure decides and statsProxyBytes is ignored, even if the
// service gives none. Without one, the local statistics are used.
std::optional<QString> WorkspacePane::proxyLine(const std::optional<WorkspaceSource::Account>& account,
                                                std::uint64_t used, std::uint64_t statsProxyBytes) {
    if (account) {
        const auto proxies = account->proxyBytes.value_or(0);
        // Negative figures leave here too, before the cast to unsigned would turn them into huge
        // ones.
        if (proxies <= 0) return std::nullopt;
        const auto p = static_cast<std::uint64_t>(proxies);
        // A quarter of the other files is free: below four times the proxies
        // some of them count.
        if (used / 4 < p)
            return QStringLiteral("Plus ") + bytesText(p) +
                   QStringLiteral(" of proxies for editing, free up to a quarter of your other files.");
        return QStringLiteral("Plus ") + bytesText(p) + QStringLiteral(" of proxies for editing, free.");
    }
    if (statsProxyBytes == 0) return std::nullopt;
    return QStringLiteral("Includes ") + bytesText(statsProxyBytes) + QStringLiteral(" of proxies for editing.");
}

void WorkspacePane::loadWorkspaceID() {
    // Raised even when the vault is locked, so that a read begun while it was unlocked cannot
    // bring the identifier back afterwards.
    const auto generation = ++idGeneration_;
    if (!source_.vaultUnlocked()) {
        if (workspaceID_) {
            workspaceID_.reset();
            rebuild();
        }
        return;
    }
    // Captures the reader alone and not `this`, since it runs on a worker and may still run after
    // the pane is gone. A missing reader, an exception from it or an absent key all come out as no
    // identifier.
    std::function<std::optional<QString>()> work = [read = source_.vaultKeyReader()]() -> std::optional<QString> {
        if (!read) return std::nullopt;
        std::optional<Bytes> key;
        try {
            key = read();
        } catch (const std::exception&) {
        }
        if (!key) return std::nullopt;
        std::optional<QString> id;
        // Only a whole 256-bit key names the workspace.
        if (key->size() == SymmetricKey::size) id = qs(Vault(SymmetricKey(*key)).keyID());
        // Wipes the key bytes in this buffer once the identifier is derived, also when the length
        // was wrong. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
        // about to be freed.
        OPENSSL_cleanse(key->data(), key->size());
        return id;
    };
    offMain<std::optional<QString>>(this, std::move(work), [this, generation](std::optional<QString> id) {
        // If two loads overlap, the first holds generation 1 while the member is already 2, so its
        // answer is dropped whichever finishes first. An unchanged identifier skips the rebuild; a
        // failed read gives nothing and so removes the row.
        if (generation != idGeneration_ || id == workspaceID_) return;
        workspaceID_ = std::move(id);
        rebuild();
    });
}

void WorkspacePane::countComputers() {
    const auto generation = ++meGeneration_;
    // Signed out there is nobody to ask about. The generation was raised first, so a reply still
    // under way for the former account is ignored.
    if (!source_.account()) {
        computers_.reset();
        rebuild();
        return;
    }
    std::function<std::optional<int>()> work = [read = source_.meReader()]() -> std::optional<int> {
        if (!read) return std::nullopt;
        try {
            auto me = read();
            if (!me) return std::nullopt;
            // An empty device list still counts as one computer. Nothing, by contrast, means the
            // count is unknown, and the header then shows 1 as well.
            return std::max<int>(1, static_cast<int>(me->devices.size()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    offMain<std::optional<int>>(this, std::move(work), [this, generation](std::optional<int> count) {
        if (generation != meGeneration_ || count == computers_) return;
        computers_ = count;
        rebuild();
    });
}

void WorkspacePane::copyWorkspaceID() {
    if (!workspaceID_) return;
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(*workspaceID_);
    }
    // Only the first copy rebuilds, to turn the label into "Copied"; later clicks just fill the
    // clipboard again.
    if (!copied_) {
        copied_ = true;
        rebuild();
    }
}

void WorkspacePane::rebuild() {
    if (content_) {
        // A widget deletes its children, so the card is taken out of the old content before that
        // is destroyed. The pointer is a QPointer and reads as null if the card was deleted
        // elsewhere.
        if (versionsCard_) versionsCard_->setParent(nullptr);
        column_->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        // Deletion waits for the event loop because a rebuild can start from the Copy button's own
        // clicked signal, and that button is inside this content. Deleting it at once would
        // destroy the sender while it is still emitting.
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    const auto account = source_.account();
    const auto& stats = reader_->stats();

    // Header card.
    auto* header = new QWidget;
    auto* line = new QHBoxLayout(header);
    line->setContentsMargins(16, 16, 16, 16);
    line->setSpacing(14);
    line->addWidget(new InitialsTile(QStringLiteral("Personal")));
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    names->addWidget(makeText(QStringLiteral("Personal"), 15, QFont::Medium, Palette::ink));
    auto* count = makeText(countLine(std::max(1, source_.driveCount()), computers_.value_or(1)), 12, QFont::Normal,
                           Palette::inkSecondary);
    count->setObjectName(QStringLiteral("countLine"));
    names->addWidget(count);
    line->addLayout(names);
    line->addStretch(1);
    line->addWidget(new Chip(QStringLiteral("End-to-end encrypted"), Chip::Tone::good));
    column->addWidget(groupSurface(header, 16));

    // Name and identifier.
    auto* identity = new RowGroup;
    identity->add(new Row(QStringLiteral("Name"),
                          QStringLiteral("Your own workspace. Make a team workspace from the switcher at the top of "
                                         "the sidebar."),
                          makeText(QStringLiteral("Personal"), 13, QFont::Medium, Palette::inkSecondary)));
    if (workspaceID_) {
        auto* copy = new TileButton(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy"), true);
        copy->setObjectName(QStringLiteral("copyWorkspaceID"));
        copy->setAccessibleName(QStringLiteral("Copy"));
        connect(copy, &QAbstractButton::clicked, this, &WorkspacePane::copyWorkspaceID);
        auto* row = new Row(QStringLiteral("Workspace ID"), grouped(*workspaceID_), copy);
        row->setObjectName(QStringLiteral("workspaceIDRow"));
        identity->add(row);
    }
    column->addWidget(identity);

    // Storage.
    const std::uint64_t used =
        account ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, account->usedBytes)) : stats.uploadedBytes;
    // Stays empty without an account, which drops the "of" figure and the bar and changes the
    // explanation below. The service's signed numbers are raised to 0 before the cast, as -1 would
    // otherwise become about 1.8e19 bytes.
    std::optional<std::uint64_t> quota;
    if (account) quota = static_cast<std::uint64_t>(std::max<std::int64_t>(0, account->quotaBytes));
    auto* storage = new RowGroup(QStringLiteral("Storage"));
    auto* card = new QWidget;
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto* top = new QHBoxLayout;
    auto* figures = new QVBoxLayout;
    figures->setSpacing(4);
    figures->addWidget(makeText(QStringLiteral("In the cloud"), 12, QFont::Normal, Palette::inkSecondary));
    auto* amounts = new QHBoxLayout;
    amounts->setSpacing(6);
    auto* usedText = makeText(bytesText(used), 30, QFont::Normal, Palette::ink, FontDesign::serif, -0.4);
    usedText->setObjectName(QStringLiteral("used"));
    amounts->addWidget(usedText, 0, Qt::AlignBottom);
    if (quota) {
        auto* of = makeText(QStringLiteral("of ") + bytesText(*quota), 14, QFont::Normal, Palette::inkTertiary);
        of->setObjectName(QStringLiteral("quota"));
        amounts->addWidget(of, 0, Qt::AlignBottom);
    }
    amounts->addStretch(1);
    figures->addLayout(amounts);
    top->addLayout(figures, 1);
    // The file count comes from the statistics reader even when the byte figure beside it is the
    // account's.
    top->addWidget(new Chip(plural(stats.uploadedFiles, "file", "files"), Chip::Tone::neutral), 0, Qt::AlignBottom);
    stack->addLayout(top);
    // The divisor is at least 1, so a quota of 0 divides cleanly: 0 bytes used gives an empty bar,
    // and 5 bytes used gives 5, clamped to full.
    if (quota)
        stack->addWidget(
            new StorageBar(static_cast<double>(used) / static_cast<double>(std::max<std::uint64_t>(1, *quota))));
    auto* explanation =
        new WrappedText(quota ? QStringLiteral("Shared by every drive in this workspace.")
                              : QStringLiteral("Uploaded from this computer to your own cloud storage."),
                        12, Palette::inkSecondary);
    explanation->setObjectName(QStringLiteral("storageExplanation"));
    stack->addWidget(explanation);
    if (auto proxies = proxyLine(account, used, stats.proxyBytes)) {
        auto* text = new WrappedText(*proxies, 12, Palette::inkTertiary);
        text->setObjectName(QStringLiteral("proxyLine"));
        stack->addWidget(text);
    }
    storage->add(card);
    if (versionsCard_) storage->add(versionsCard_);
    column->addWidget(storage);
    column_->addWidget(content_);
}

}  // namespace tarnu
