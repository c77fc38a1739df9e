/*
 * Moves a person's records between the teams model and a file of their choosing. Saving asks the
 * model for an export, then asks for a place, then writes; restoring asks for a file, reads it
 * within a size bound, then hands the bytes to the model. Failures met here become whole sentences
 * in the model's last error, and cancelling leaves that error as it was. The panels come in as a
 * parameter, and one process-wide slot holds the pair the views use.
 */
#include "Tarnu/Trust/Screens/RecordsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFileDialog>
#include <QPointer>
#include <cerrno>
#include <system_error>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {
namespace {

// Both calls block in exec() until the person answers, so the caller has its path as soon as the
// call returns.
class DialogPanels final : public RecordsPanels {
  public:
    std::optional<std::filesystem::path> save(const std::string& suggestedName, const std::string& message) override {
        QFileDialog dialog(nullptr, QString::fromStdString(message));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.selectFile(QString::fromStdString(suggestedName));
        // An accepted dialog with nothing selected counts as a cancel, which keeps front() off an
        // empty list.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    }
    std::optional<std::filesystem::path> open(const std::string& message, const std::string& filter) override {
        QFileDialog dialog(nullptr, QString::fromStdString(message));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter(QString::fromStdString(filter));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    }
};

// Returns a reference to the pointer itself, so shared() and setShared() work on the same slot;
// null means the file dialogs.
RecordsPanels*& sharedPanels() {
    static RecordsPanels* panels = nullptr;
    return panels;
}

std::string couldNotSave(const std::string& reason) {
    return "Tarnu couldn't save your records there: " + reason + ".";
}

std::string couldNotOpen(const std::string& reason) { return "Tarnu couldn't open those records: " + reason + "."; }

}  // namespace

RecordsPanels& RecordsPanels::shared() {
    static DialogPanels dialogs;
    return sharedPanels() ? *sharedPanels() : dialogs;
}

void RecordsPanels::setShared(RecordsPanels* panels) { sharedPanels() = panels; }

namespace RecordsFile {

// The export may answer later: the model is held weakly, but `panels` by reference, so it must
// live until the answer comes.
void save(TeamsModel& model, RecordsPanels& panels, std::function<void()> done) {
    if (!done) done = [] {};
    QPointer<TeamsModel> alive(&model);
    model.exportRecords([alive, &panels, done](std::optional<Bytes> records) {
        if (!alive || !records) return done();
        auto where = panels.save(suggestedName, saveMessage);
        if (!where) return done();
        // A failed write must not pass for a kept copy: the person would
        // believe their records are safe.
        if (auto error = writeFileAtomically(*where, *records, 0600))
            alive->setLastError(couldNotSave(error.message()));
        done();
    });
}

std::optional<Bytes> read(const std::filesystem::path& path, std::string& failure) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = couldNotOpen(std::generic_category().message(errno));
        return std::nullopt;
    }
    // Read one byte past the bound, so a file that grows meanwhile is caught
    // too; nothing larger is ever held whole.
    Bytes data(largestFile + 1);
    std::size_t count = 0;
    // A read may return less than asked, so `count` marks where the next one lands. With the bound
    // at 4194304 the buffer has 4194305 bytes: a file of exactly 4194304 ends with a zero read and
    // passes, one byte more fills the buffer and is refused below.
    while (count < data.size()) {
        const ssize_t got = ::read(fd, data.data() + count, data.size() - count);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The message is made before close(), which may change errno.
            failure = couldNotOpen(std::generic_category().message(errno));
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        count += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (count > largestFile) {
        failure = couldNotOpen("the file is far larger than any records");
        return std::nullopt;
    }
    // An empty file is no failure here: it gives empty bytes, which restore() passes on to the
    // model.
    data.resize(count);
    return data;
}

void restore(TeamsModel& model, RecordsPanels& panels, std::function<void()> done) {
    if (!done) done = [] {};
    auto where = panels.open(openMessage, filter);
    if (!where) return done();
    std::string failure;
    auto data = read(*where, failure);
    if (!data) {
        model.setLastError(failure);
        return done();
    }
    model.restoreRecords(*data, [done](bool) { done(); });
}

}  // namespace RecordsFile
}  // namespace tarnu
