#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <set>
#include <string>

#include "Tarnu/Share/SharedLinksModel.h"

class QVBoxLayout;

namespace tarnu {

// The settings pane that lists the person's share links, live ones first and
// the ended ones below, to copy a live link again or turn it off. It only
// presents the model; the turn-off confirmation is drawn over the pane.
class SharedLinksPane : public QWidget {
    Q_OBJECT

  public:
    static constexpr const char* paneId = "sharedLinks";
    static constexpr const char* paneTitle = "Shared links";
    static constexpr const char* searchWords = "share link links password expiry turn off";

    static constexpr const char* signedOutMessage = "Sign in to see your shared links.";
    static constexpr const char* emptyMessage =
        "No shared links. Right-click a file in Tarnu and choose Copy share link.";

    explicit SharedLinksPane(SharedLinksModel& model, QWidget* parent = nullptr);

    SharedLinksModel& model() const { return model_; }
    // "Created Jan 5, 2026": the locale's date with the month abbreviated and
    // no weekday or time.
    static QString createdDate(std::int64_t createdAt);

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    QWidget* message(const QString& text);
    QWidget* errorRow(const QString& text);
    QWidget* section(const std::vector<Share>& shares, const QString& title);
    QWidget* row(const Share& share, bool live);
    void placeConfirmation();

    SharedLinksModel& model_;
    QVBoxLayout* column_ = nullptr;
    QWidget* body_ = nullptr;
    QPointer<QWidget> confirmation_;
    std::set<std::string> shownRows_;
    // What the list animations compare against: each link's id with its
    // state, and the link copied last.
    QString shownList_;
    std::optional<std::string> shownCopied_;
    bool started_ = false;
};

}  // namespace tarnu
