#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Tarnu/App/AppSystem.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu {

class AppModel;

// The five first steps a new user is guided through. The checklist decides
// from the application's state which are done and runs a step when the user
// picks it; the launcher lists the remaining ones under its header. Main
// thread only.
class Checklist : public QObject {
    Q_OBJECT
  public:
    // In the order of listing and counting.
    enum class Item { driveExtension, vault, firstMove, findFile, shortcut };
    static const std::vector<Item>& allItems();
    static std::string_view rawValue(Item item);

    // Set to true by the launcher; nothing sets them back.
    static constexpr std::string_view foundFileKey = "checklistFoundFile";
    static constexpr std::string_view usedShortcutKey = "checklistUsedShortcut";
    static constexpr std::string_view hiddenKey = "checklistHidden";

    // What the done conditions read of the root model.
    struct Progress {
        bool fskitEnabled = false;
        VaultState vaultState = VaultState::none;
    };
    static Progress progressOf(const AppModel& model);

    // The keys live in the shared defaults of `container`; without one they
    // all read false.
    explicit Checklist(std::optional<std::filesystem::path> container, QObject* parent = nullptr);

    bool movedFile() const { return movedFile_; }
    void setMovedFile(bool value);
    bool hinting() const { return hinting_; }
    void setHinting(bool value);
    // When present, the steps shown as remaining whatever the real state
    // (screens rendered with demo data).
    const std::optional<std::vector<Item>>& previewPending() const { return previewPending_; }
    void setPreviewPending(std::optional<std::vector<Item>> value);
    // Set by the launcher each time it is shown.
    std::function<void()> openOnboarding = [] {};
    std::function<void()> openSettings = [] {};
    // Shows the person how to turn the drive on (the volume module).
    std::function<void()> openExtensionSettings = [] {};

    bool isDone(Item item, const Progress& progress) const;
    std::vector<Item> remaining(const Progress& progress) const;
    int doneCount(const Progress& progress) const;
    std::vector<Item> remaining(const AppModel& model) const { return remaining(progressOf(model)); }
    int doneCount(const AppModel& model) const { return doneCount(progressOf(model)); }

    // Runs a step; `showMove` switches the launcher to its move screen.
    void perform(Item item, AppModel& model, const std::function<void()>& showMove);

  signals:
    void movedFileChanged();
    void hintingChanged();
    void previewPendingChanged();

  private:
    bool flag(std::string_view key) const;

    std::optional<SharedDefaults> defaults_;
    bool movedFile_ = false;
    bool hinting_ = false;
    std::optional<std::vector<Item>> previewPending_;
};

}  // namespace tarnu
