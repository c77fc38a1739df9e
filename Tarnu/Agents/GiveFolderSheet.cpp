/*
 * Leads a person from choosing a folder, through the join command and the key comparison, to the
 * finished state. Choices are kept in members and the token and its row in the model; the step on
 * screen is worked out from the model each time, not stored. Buttons call the model, its signals
 * come back to rebuild(), and that replaces the whole frame. Whatever must outlast a rebuild
 * therefore has to be in a member or the model before it runs. The made token outlives the sheet
 * unless close() clears it.
 */
#include "Tarnu/Agents/GiveFolderSheet.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "Tarnu/Agents/AgentsHost.h"
#include "Tarnu/Agents/AgentsText.h"
#include "Tarnu/Agents/AgentsViews.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/SegmentedPicker.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"

namespace tarnu {
namespace {

// The order must follow the enum's numeric values: int(expiry) serves as the picker's index, and
// this array turns an index back into an expiry.
constexpr GiveFolderSheet::Expiry allExpiries[] = {GiveFolderSheet::Expiry::never, GiveFolderSheet::Expiry::day,
                                                   GiveFolderSheet::Expiry::week, GiveFolderSheet::Expiry::month};

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Makes a step's main button, which Return also presses. The nesting of pill, BusyLabel and Text
// matters to copy(), which walks down it to change the words.
PillButton* pill(const QString& text, bool busy, const char* name) {
    auto* label = new BusyLabel(makeText(text, 13, QFont::Medium), busy, ControlSize::small);
    auto* button = new PillButton(label, PillButton::Options{QStringLiteral("\u21A9"), true});
    button->setObjectName(QString::fromLatin1(name));
    button->setShortcut(QKeySequence(Qt::Key_Return));
    return button;
}

}  // namespace

const char* GiveFolderSheet::expiryText(Expiry expiry) {
    switch (expiry) {
        case Expiry::never:
            return "Never";
        case Expiry::day:
            return "In a day";
        case Expiry::week:
            return "In a week";
        case Expiry::month:
            return "In 30 days";
    }
    return "";
}

// Ends are counted in fixed seconds from `now`, not in calendar days: a month is 30 x 86,400 =
// 2,592,000 s. So the local clock time of the end can shift by an hour across a daylight saving
// change. No value means access without an end.
std::optional<AgentsModel::Date> GiveFolderSheet::expiryDate(Expiry expiry, AgentsModel::Date now) {
    switch (expiry) {
        case Expiry::never:
            return std::nullopt;
        case Expiry::day:
            return now + std::chrono::seconds(86'400);
        case Expiry::week:
            return now + std::chrono::seconds(604'800);
        case Expiry::month:
            return now + std::chrono::seconds(2'592'000);
    }
    return std::nullopt;
}

GiveFolderSheet::GiveFolderSheet(AgentsHost& host, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), model_(host.agents()), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("giveFolderSheet"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // These four signals cover what a frame is built from in the model: the token, its row, the
    // error and the folder lists. With `this` as context, the connections end with the sheet.
    for (auto signal : {&AgentsModel::madeChanged, &AgentsModel::rowsChanged, &AgentsModel::lastErrorChanged,
                        &AgentsModel::foldersChanged})
        connect(&model_, signal, this, &GiveFolderSheet::rebuild);
    rebuild();
}

// Falls back to the first drive when none was chosen or the chosen one has left the list, and
// gives null when there are no drives. The result points into the model's list, so don't keep it
// past a change of that list.
const AgentsModel::DriveFolders* GiveFolderSheet::selectedDrive() const {
    const auto& folders = model_.folders();
    for (const auto& entry : folders)
        if (driveId_ && entry.drive.id == *driveId_) return &entry;
    return folders.empty() ? nullptr : &folders.front();
}

// Null before a token is made, and also when the model has no row for the made id; callers have to
// check.
const AgentsModel::Row* GiveFolderSheet::madeRow() const {
    return model_.made() ? model_.row(model_.made()->id) : nullptr;
}

// A missing row, a row without an agent and stages such as waiting or finishing all stay on the
// command. The two later steps are returned only with a row that has an agent, and rebuild()
// relies on that.
GiveFolderSheet::Step GiveFolderSheet::step() const {
    if (!model_.made()) return Step::form;
    const AgentsModel::Row* row = madeRow();
    if (row && row->record.agent) {
        const auto stage = row->stage(model_.now());
        if (stage == AgentsModel::Stage::joined) return Step::keyCheck;
        if (stage == AgentsModel::Stage::live) return Step::done;
    }
    return Step::command;
}

void GiveFolderSheet::chooseDrive(const UUID& drive) {
    driveId_ = drive;
    // A path belongs to one drive, so it can't carry over; the make button stays disabled until a
    // folder of the new drive is chosen. The name is left as it was.
    path_.clear();
    rebuild();
}

void GiveFolderSheet::chooseFolder(const std::string& path) {
    path_ = path;
    // Choosing a folder replaces a name already typed: "Projects/Site" sets "Site". The
    // placeholder entry has an empty path and so empties the name too.
    label_ = AgentsText::lastComponent(path);
    rebuild();
}

void GiveFolderSheet::setLabel(const std::string& label) {
    // The member is what counts; the field exists only while the form is shown and is brought in
    // line if found. Setting equal text is skipped because it would move the cursor. setText
    // doesn't emit textEdited, so the form's handler isn't called back.
    label_ = label;
    if (auto* field = findChild<Field*>(QStringLiteral("nameField")); field && field->edit()->text() != qs(label))
        field->edit()->setText(qs(label));
}

void GiveFolderSheet::setWrite(bool write) {
    write_ = write;
    // Index 0 is read and write, 1 is read only, in the order the form gives the segments.
    if (auto* picker = findChild<SegmentedPicker*>(QStringLiteral("accessPicker"))) picker->setCurrent(write ? 0 : 1);
}

void GiveFolderSheet::setExpiry(Expiry expiry) {
    expiry_ = expiry;
    // Setting the index from code doesn't emit activated, so the form's handler doesn't run again.
    if (auto* picker = findChild<QComboBox*>(QStringLiteral("expiryPicker"))) picker->setCurrentIndex(int(expiry));
}

void GiveFolderSheet::make() {
    const auto* selected = selectedDrive();
    // Return can press the button as well as a click, so the conditions are tested here and not
    // left to its disabled state; working_ keeps a second token from being asked for while the
    // first is under way.
    if (!selected || path_.empty() || working_) return;
    working_ = true;
    // Shows the busy, disabled button before the call starts.
    rebuild();
    const std::string name = AgentsText::folderLabel(label_, path_, selected->drive.name);
    // The callback carries no result: it ends the busy state, and rebuild() then reads from the
    // model whether there is a token or an error. The sheet may be gone by then, which the
    // QPointer detects.
    model_.give(path_, selected->drive, write_ ? ScopeAccess::write : ScopeAccess::read, name,
                expiryDate(expiry_, model_.now()), [self = QPointer(this)] {
                    if (!self) return;
                    self->working_ = false;
                    self->rebuild();
                });
}

void GiveFolderSheet::copy() {
    if (!model_.made()) return;
    // The token opens the folder once: clipboard managers are asked to keep
    // it out of their history.
    host_.clipboard().setText(model_.joinCommand(model_.made()->token), true);
    // Remembered so that later rebuilds of this step still say "Copied"; the button on screen is
    // changed in place, without a rebuild.
    copied_ = true;
    if (auto* button = findChild<PillButton*>(QStringLiteral("copyButton")))
        if (auto* busy = dynamic_cast<BusyLabel*>(button->label()))
            if (auto* text = dynamic_cast<Text*>(busy->label())) text->setText(QStringLiteral("Copied"));
}

// Asks the model and leaves the sheet as it is; the next step appears when a signal makes
// rebuild() find the row live. Nothing happens if the row or its agent has gone since the button
// was drawn.
void GiveFolderSheet::letIn() {
    const AgentsModel::Row* row = madeRow();
    if (!row || !row->record.agent) return;
    // The key on screen is the one the person compared.
    model_.letIn(row->record.id, row->record.agent->publicKey);
}

void GiveFolderSheet::close() {
    // The model holds the token, and step() goes by it: left set, the next sheet would open on
    // this folder instead of the form.
    model_.setMade(std::nullopt);
    if (onDone_) onDone_();
}

// Fills each control from the members, so a rebuild set off by a model signal doesn't lose what
// was chosen or typed. The widgets start without a parent and the layouts take them in.
QWidget* GiveFolderSheet::makeForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto addRow = [&](const QString& name, QWidget* control) {
        auto* row = new QHBoxLayout;
        auto* label = makeText(name, 13, QFont::Normal, Palette::inkSecondary);
        label->setFixedWidth(90);
        row->addWidget(label);
        row->addWidget(control, 1);
        column->addLayout(row);
    };

    const auto& folders = model_.folders();
    const auto* selected = selectedDrive();
    // With a single drive there is nothing to choose: selectedDrive() already falls back to it.
    if (folders.size() >= 2) {
        auto* drives = new QComboBox;
        drives->setObjectName(QStringLiteral("drivePicker"));
        for (const auto& entry : folders) {
            drives->addItem(qs(entry.drive.name), qs(entry.drive.id.uppercased()));
            // Comparing addresses works because `selected` points into this same list.
            if (&entry == selected) drives->setCurrentIndex(drives->count() - 1);
        }
        // activated comes from the person's choice only, so the setCurrentIndex above doesn't set
        // off a rebuild. The id travels as text in the item's data, and text that doesn't parse is
        // ignored.
        connect(drives, &QComboBox::activated, this, [this, drives](int index) {
            if (auto id = UUID::parse(drives->itemData(index).toString().toStdString())) chooseDrive(*id);
        });
        addRow(QStringLiteral("Drive"), drives);
    }

    auto* paths = new QComboBox;
    paths->setObjectName(QStringLiteral("folderPicker"));
    paths->addItem(QStringLiteral("Choose a folder"), QString());
    if (selected)
        for (const auto& path : selected->paths) {
            paths->addItem(qs(path), qs(path));
            if (path == path_) paths->setCurrentIndex(paths->count() - 1);
        }
    connect(paths, &QComboBox::activated, this,
            [this, paths](int index) { chooseFolder(paths->itemData(index).toString().toStdString()); });
    addRow(QStringLiteral("Folder"), paths);

    auto* name = new Field(QStringLiteral("website"));
    name->setObjectName(QStringLiteral("nameField"));
    name->edit()->setText(qs(label_));
    // Stores the text without a rebuild, which would replace the field while the person is typing
    // in it.
    connect(name->edit(), &QLineEdit::textEdited, this, [this](const QString& text) { label_ = text.toStdString(); });
    addRow(QStringLiteral("Name"), name);

    auto* access = new SegmentedPicker({QStringLiteral("Read and write"), QStringLiteral("Read only")}, write_ ? 0 : 1);
    access->setObjectName(QStringLiteral("accessPicker"));
    connect(access, &SegmentedPicker::chosen, this, [this](int index) { setWrite(index == 0); });
    addRow(QStringLiteral("It can"), access);

    auto* expiry = new QComboBox;
    expiry->setObjectName(QStringLiteral("expiryPicker"));
    for (Expiry each : allExpiries) expiry->addItem(QString::fromUtf8(expiryText(each)));
    expiry->setCurrentIndex(int(expiry_));
    // The items were added from allExpiries, so the index fits it.
    connect(expiry, &QComboBox::activated, this, [this](int index) { expiry_ = allExpiries[index]; });
    addRow(QStringLiteral("Access ends"), expiry);
    return form;
}

// Replaces the frame with one for the current step. The old frame is taken out first, then each
// case below sets frame_ anew, and the end names it and puts it in the layout.
void GiveFolderSheet::rebuild() {
    if (frame_) {
        // A button of the old frame may be what asked for this: it goes once
        // its click has returned.
        frame_->hide();
        // Out of the sheet at once, though deleted later: otherwise findChild in the setters and
        // in copy() could find the old frame's controls, which have the same names.
        frame_->setParent(nullptr);
        frame_->deleteLater();
        frame_ = nullptr;
    }
    auto error = [this]() -> std::optional<QString> {
        if (!model_.lastError()) return std::nullopt;
        return qs(*model_.lastError());
    };
    const Step shown = step();
    const auto made = model_.made();
    const AgentsModel::Row* row = madeRow();
    switch (shown) {
        case Step::form: {
            auto* action = pill(QStringLiteral("Make join token"), working_, "makeButton");
            action->setEnabled(!path_.empty() && !working_);
            connect(action, &QAbstractButton::clicked, this, &GiveFolderSheet::make);
            // Cancel goes straight to onDone_ here, since in this step there is no made token to
            // clear.
            frame_ = new TeamSheet(plainRuns(QStringLiteral("Give a folder to an agent")),
                                   QStringLiteral("The computer you give it to can open this folder and nothing else "
                                                  "on your drives."),
                                   error(), QStringLiteral("Cancel"), onDone_, makeForm(), action);
            break;
        }
        case Step::command: {
            auto* content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(10);
            column->addWidget(new CodeWell(qs(model_.joinCommand(made->token)), 12, 11));
            auto* waiting = new QHBoxLayout;
            waiting->setSpacing(8);
            waiting->addWidget(new ArcSpinner(12));
            // Finishing has no step of its own; it differs from waiting by this line alone. The
            // row can be null here, hence the test.
            const bool finishing = row && row->stage(model_.now()) == AgentsModel::Stage::finishing;
            auto* line = makeText(finishing ? QStringLiteral("Joined. Giving it the folder's keys\u2026")
                                            : QStringLiteral("Waiting for it to join\u2026"),
                                  12, QFont::Normal, Palette::inkSecondary);
            line->setObjectName(QStringLiteral("waitingLine"));
            waiting->addWidget(line, 1);
            column->addLayout(waiting);
            auto* action =
                pill(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy command"), false, "copyButton");
            connect(action, &QAbstractButton::clicked, this, &GiveFolderSheet::copy);
            frame_ = new TeamSheet(
                plainRuns(QStringLiteral("Run this on the agent's computer")),
                QStringLiteral("Within the hour. It needs Tarnu's command-line tool, and no "
                               "sign-in: the token is its way in, once."),
                error(), QStringLiteral("Close"), [this] { close(); }, content, action);
            break;
        }
        case Step::keyCheck: {
            // step() returned this step, so the row and its agent exist; the same holds for the
            // done step.
            const auto& agent = *row->record.agent;
            auto* action = pill(QStringLiteral("Let it in"), false, "letInButton");
            connect(action, &QAbstractButton::clicked, this, &GiveFolderSheet::letIn);
            frame_ = new TeamSheet(
                templateRuns(QStringLiteral("Let %1 use **%2**?"), {qs(agent.name), qs(made->label)}),
                qs("Its key is " + agent.fingerprint() +
                   ". Let it in only if that matches the key the computer printed when it joined. "
                   "If it doesn't, someone else used the token: revoke it."),
                error(), QStringLiteral("Not now"), [this] { close(); }, nullptr, action);
            break;
        }
        case Step::done: {
            const auto& agent = *row->record.agent;
            // No error, content or main button is passed: the folder is given, and what remains is
            // to close the sheet.
            frame_ = new TeamSheet(
                templateRuns(QStringLiteral("%1 has **%2**"), {qs(agent.name), qs(made->label)}),
                qs("Its key is " + agent.fingerprint() +
                   ", which should match the key the computer printed when it joined. Its "
                   "changes come into your drive while this computer is on."),
                std::nullopt, QStringLiteral("Done"), [this] { close(); }, nullptr, nullptr);
            break;
        }
    }
    frame_->setObjectName(QStringLiteral("sheetFrame"));
    layout_->addWidget(frame_);
}

}  // namespace tarnu
