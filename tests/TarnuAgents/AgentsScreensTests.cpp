/*
 * Shows the agents pane and the give-folder sheet in offscreen windows and checks their texts,
 * buttons and painted colours. Each test builds an AgentsModel from the fixture's in-memory
 * services, hands it to a TestHost and opens a widget on that host; parts are then found by object
 * name. The model gets its state in one of two ways: rows set directly on a previewing model, or a
 * real run of give, join and tick. Loading is asynchronous, so tests pump events with drain or
 * runUntil before they look. In the pane tests model, host and window are locals in that order, so
 * the pane is destroyed before what it refers to.
 */
#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>

#include "AgentsTest.h"
#include "Tarnu/Agents/AgentsHost.h"
#include "Tarnu/Agents/AgentsPane.h"
#include "Tarnu/Agents/GiveFolderSheet.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Round = AgentsModel::Round;
using Step = GiveFolderSheet::Step;

// Keeps the puts in order with their secret flag, so a test can count copies and check that a
// token was marked secret.
class RecordingClipboard final : public Clipboard {
  public:
    void setText(const std::string& text, bool secret) override { puts.push_back({text, secret}); }
    std::vector<std::pair<std::string, bool>> puts;
};

// A host whose account a test can change. It holds the model by reference, so the model must
// outlive it.
class TestHost final : public AgentsHost {
  public:
    explicit TestHost(AgentsModel& model) : model_(model) {}
    AgentsModel& agents() override { return model_; }
    std::optional<std::string> accountId() const override { return account; }
    void observeAccount(QObject* context, std::function<void()> changed) override {
        // The context is stored as a QPointer, which turns null when the widget is destroyed. A
        // host that has served several panes in turn therefore skips the callbacks of those
        // already gone.
        observers.emplace_back(context, std::move(changed));
    }
    Clipboard& clipboard() override { return pasteboard; }
    // The new account is stored before the observers run, because they read it back through
    // accountId(). They are called synchronously, so the pane has reacted by the time this
    // returns. A callback must not register another observer, as the loop is walking that vector.
    void setAccount(std::optional<std::string> id) {
        account = std::move(id);
        for (auto& [context, changed] : observers)
            if (context) changed();
    }

    // Tests write this directly when no pane is watching yet; setAccount is for a change that an
    // open pane has to hear of.
    std::optional<std::string> account = "u1";
    RecordingClipboard pasteboard;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers;

  private:
    AgentsModel& model_;
};

// Adds the means to show a pane, read its texts and measure its colours. Row labels double as
// object names, so rows in one test need distinct labels.
class AgentsScreensTest : public AgentsTest {
  protected:
    // The returned window owns the pane, and `pane` points at the latest one, valid for as long as
    // the caller keeps that window. A loop over appearances gets a fresh pane each time round.
    std::unique_ptr<QWidget> show(AgentsHost& host, Appearance appearance = Appearance::light) {
        auto window = std::make_unique<QWidget>();
        setAppearance(window.get(), appearance);
        setSettingsLook(window.get(), true);
        pane = new AgentsPane(host, window.get());
        pane->setGeometry(0, 0, 620, 900);
        window->resize(620, 900);
        showOffscreen(window.get());
        drain();
        return window;
    }
    QImage grab(QWidget* window) {
        QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
        // Rendering with DrawChildren alone leaves out the window's own background, so the canvas
        // is painted first. Translucent or dimmed parts then blend over the colour they would have
        // on screen.
        image.fill(Palette::canvas.resolve(appearanceOf(window)));
        window->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
    // The pixel of `widget` nearest to `color` (distance by channels).
    static int nearest(const QImage& image, QWidget* widget, QWidget* window, QColor color) {
        // The image shows the whole window at one pixel per unit, so the widget's area is moved
        // into window coordinates. QRect's bottom and right are the last row and column inside it,
        // hence the <= in the loops.
        const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
        int best = 1 << 30;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // The distance is the sum of the three channel differences, and the smallest is
                // returned, not the pixel itself. For example (200, 120, 10) against (190, 125,
                // 10) gives 10 + 5 + 0 = 15. Tests read under 40 as "the colour is there" and over
                // 60 as "it is nowhere in the widget"; the gap leaves room for smoothed text
                // edges.
                best = std::min(best, std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green()) +
                                          std::abs(pixel.blue() - color.blue()));
            }
        return best;
    }
    // Null when the pane shows no row of that label; tests use this to wait for a row to appear.
    QWidget* rowOf(const std::string& label) {
        return pane->findChild<QWidget*>(QString::fromStdString("row:" + label));
    }
    QString text(QWidget* in, const char* name) {
        // A null parent, a missing child and a child of another type all give an empty string, so
        // comparing with "" also covers a line that isn't there.
        if (!in) return {};
        // The design's widgets declare no meta-object of their own: cast by type.
        auto* found = in->findChild<QWidget*>(QString::fromLatin1(name));
        if (auto* styled = dynamic_cast<StyledText*>(found)) return styled->text();
        if (auto* plain = dynamic_cast<Text*>(found)) return plain->text();
        return {};
    }
    // A previewing model with the given rows, as the renderer fills it.
    void fill(AgentsModel& model, std::optional<std::vector<AgentsModel::Row>> rows,
              std::optional<std::string> error = std::nullopt) {
        model.setPreviewing(true);
        // No value means the rows were never loaded, an empty vector means they were loaded and
        // there are none. The pane tells these apart as loading (or error) and empty.
        model.setRows(std::move(rows));
        model.setLastError(std::move(error));
    }
    // A row past joining and letting in: made three hours ago, joined two hours ago, confirmed,
    // with a grant, and ending a day from now. Callers vary just the outcome of the last round.
    AgentsModel::Row liveRow(const std::string& label, std::optional<Round> round) {
        AgentsModel::Row row{record(label, agentsNow - 3h), "Reports", drive.name, round};
        row.record.agent = agentNamed("ci box", agentsNow - 2h);
        row.record.confirmed = true;
        row.record.granted = {1};
        row.record.expires = agentsNow + 24h;
        return row;
    }

    AgentsPane* pane = nullptr;
};

TEST_F(AgentsScreensTest, TheStatePartFollowsAccountErrorAndRows) {
    AgentsModel model(services());
    TestHost host(model);
    auto ended = record("old", agentsNow - 2h);
    ended.revoked = agentsNow - 1h;
    struct Case {
        const char* name;
        bool signedIn;
        std::optional<std::vector<AgentsModel::Row>> rows;
        std::optional<std::string> error;
        AgentsPane::Content content;
        QString message;
        bool guideOpen;
    };
    // The cases pin which state wins. Signed out comes before empty, though its rows are empty
    // too. An error takes the pane over when no rows were loaded; the last case has an error as
    // well, yet its rows stay in view. The guide is open in the cases without rows and shut once
    // there is one, even an ended one.
    const Case cases[] = {
        {"signed out", false, std::vector<AgentsModel::Row>{}, std::nullopt, AgentsPane::Content::signedOut,
         "Sign in and unlock your vault to give a folder to an agent.", true},
        {"first load failed", true, std::nullopt, "The store could not be reached.", AgentsPane::Content::error, "",
         true},
        {"no workspace yet", true, std::nullopt, std::nullopt, AgentsPane::Content::loading, "Loading\u2026", true},
        {"empty", true, std::vector<AgentsModel::Row>{}, std::nullopt, AgentsPane::Content::empty,
         "No folders given yet.", true},
        {"only ended", true, std::vector<AgentsModel::Row>{{ended, "Reports", "Tarnu", std::nullopt}}, "later error",
         AgentsPane::Content::rows, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.account = c.signedIn ? std::optional<std::string>("u1") : std::nullopt;
        fill(model, c.rows, c.error);
        for (auto appearance : {Appearance::light, Appearance::dark}) {
            auto window = show(host, appearance);
            EXPECT_EQ(pane->content(), c.content);
            EXPECT_EQ(text(pane, "message"), c.message);
            EXPECT_EQ(pane->guideOpen(), c.guideOpen);
            // isVisible() is true only if the ancestors are visible too, so this check relies on
            // the window having been shown.
            EXPECT_EQ(pane->findChild<QWidget*>("guideSteps")->isVisible(), c.guideOpen);
            // Giving depends on being signed in alone: the button stays enabled while loading and
            // after a failed load.
            EXPECT_EQ(pane->findChild<QAbstractButton*>("giveButton")->isEnabled(), c.signedIn);
            if (c.content == AgentsPane::Content::error) {
                EXPECT_EQ(text(pane, "error"), QString::fromStdString(*c.error));
                ASSERT_TRUE(pane->findChild<QAbstractButton*>("tryAgain"));
                // The error in amber.
                const QImage image = grab(window.get());
                EXPECT_LT(
                    nearest(image, pane->findChild<QWidget*>("error"), window.get(), Palette::warn.resolve(appearance)),
                    40);
            }
            if (c.content == AgentsPane::Content::rows) {
                // A group without rows isn't made at all, so it is looked up as missing, not as
                // hidden.
                EXPECT_FALSE(pane->findChild<QWidget*>("currentGroup"));
                auto* group = pane->findChild<QWidget*>("endedGroup");
                ASSERT_TRUE(group);
                EXPECT_DOUBLE_EQ(effectiveOpacity(rowOf("old")), 0.55);
                // Dimmed: the title's darkest ink is well short of full ink.
                const QImage image = grab(window.get());
                // At opacity 0.55 ink gets just over half way from the canvas to its full colour.
                // With black on white, as an example, the darkest pixel would be about 115 in each
                // channel, a distance near 344, far above the 60 asked for.
                EXPECT_GT(nearest(image, rowOf("old")->findChild<QWidget*>("title"), window.get(),
                                  Palette::ink.resolve(appearance)),
                          60);
                EXPECT_FALSE(rowOf("old")->findChild<QWidget*>("revoke"));
            }
        }
    }
}

TEST_F(AgentsScreensTest, RowsCarryTheirLinesAndButtons) {
    AgentsModel model(services());
    TestHost host(model);
    // The age ends on a half minute, so the expected "1 more min" also pins how a part minute is
    // rounded.
    auto waiting = record("waiting", agentsNow - 59min - 30s);
    auto joined = record("joined", agentsNow - 5min);
    joined.agent = agentNamed("ci box", agentsNow - 1min);
    // Joined but not confirmed is the state that brings the letIn button; the waiting row has no
    // agent yet and must not offer it.
    joined.confirmed = false;
    auto failing = liveRow("failing", Round::failed(agentsNow - 1min, "The store could not be reached."));
    auto gone = liveRow("gone", Round::done(agentsNow - 1min, 0));
    // Without a path and a drive name the detail line says that the folder is gone, but it still
    // names the computer.
    gone.path.reset();
    gone.driveName.reset();
    fill(model, std::vector<AgentsModel::Row>{{waiting, "Reports", "Tarnu", std::nullopt},
                                              {joined, "Projects/Site", "Tarnu", std::nullopt},
                                              failing,
                                              gone});
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        auto window = show(host, appearance);
        EXPECT_EQ(text(rowOf("waiting"), "status"), "Waiting for a computer to join (the token works for 1 more min)");
        EXPECT_FALSE(rowOf("waiting")->findChild<QWidget*>("letIn"));
        EXPECT_TRUE(rowOf("waiting")->findChild<QWidget*>("revoke"));
        EXPECT_TRUE(rowOf("joined")->findChild<QWidget*>("letIn"));
        EXPECT_EQ(text(rowOf("joined"), "detail"),
                  QString::fromStdString("Projects/Site on Tarnu \u00B7 ci box (" + joined.agent->fingerprint() + ")"));
        EXPECT_TRUE(text(rowOf("gone"), "detail").startsWith("Folder no longer on its drive \u00B7 ci box ("));
        EXPECT_EQ(text(rowOf("failing"), "status"), "Couldn't bring its changes in: The store could not be reached.");
        EXPECT_TRUE(text(rowOf("gone"), "status").startsWith("Up to date "));
        EXPECT_TRUE(text(rowOf("gone"), "status").contains("\u00B7 Ends "));

        // The failed round in amber, the good one in the tertiary ink.
        const QImage image = grab(window.get());
        const QColor amber = Palette::warn.resolve(appearance);
        // Both directions are needed: amber must be found in the failed status and be absent from
        // the good one, or a pane that painted each status amber would pass.
        EXPECT_LT(nearest(image, rowOf("failing")->findChild<QWidget*>("status"), window.get(), amber), 40);
        EXPECT_GT(nearest(image, rowOf("gone")->findChild<QWidget*>("status"), window.get(), amber), 60);
    }
}

TEST_F(AgentsScreensTest, RevokeAsksFirstAndNamesThisComputerBeforeAJoin) {
    AgentsModel model(services());
    TestHost host(model);
    const auto made = give(model, "Reports", "reports");
    auto window = show(host);
    // The pane loads its rows asynchronously, so the row is awaited before its button is used.
    ASSERT_TRUE(runUntil([&] { return rowOf("reports") != nullptr; }));

    rowOf("reports")->findChild<QAbstractButton*>("revoke")->click();
    drain();
    ASSERT_TRUE(pane->revokeAlert());
    // Nobody has joined with this token, so there is no computer's name to put in the title and it
    // says "this computer's".
    EXPECT_EQ(text(pane->revokeAlert(), "alertTitle"), "Revoke this computer's access to reports?");
    EXPECT_EQ(text(pane->revokeAlert(), "alertMessage"),
              "It can't fetch anything from now on. Its last changes are brought in first. Files it already read, it "
              "may have kept.");
    pane->revokeAlert()->findChild<QAbstractButton*>("alertCancel")->click();
    drain();
    EXPECT_FALSE(pane->revoking());
    // stored() reads the record from the workspace's own list, not from the model, so this shows
    // that cancelling wrote nothing.
    EXPECT_FALSE(stored(made.id).revoked);

    rowOf("reports")->findChild<QAbstractButton*>("revoke")->click();
    pane->revokeAlert()->findChild<QAbstractButton*>("alertRevoke")->click();
    // revoking() tells whether the question is open, not whether the work is running: it is false
    // right after the confirming click, while the revoke itself is awaited on the next line.
    EXPECT_FALSE(pane->revoking());
    ASSERT_TRUE(runUntil([&] { return pane->findChild<QWidget*>("endedGroup") != nullptr; }));
    EXPECT_TRUE(stored(made.id).revoked);
    // The token from give was still held by the model; revoking its scope must drop it, as it
    // can't be used any more.
    EXPECT_FALSE(model.made());
}

TEST_F(AgentsScreensTest, SigningInOnAnOpenPaneLoadsTheRows) {
    AgentsModel model(services());
    TestHost host(model);
    host.account.reset();
    // Two switches are in play: host.account is what the pane sees, signedIn decides whether the
    // services hand out a workspace. Both have to be off for a signed-out start.
    signedIn = false;
    auto window = show(host);
    drain();
    EXPECT_EQ(pane->content(), AgentsPane::Content::signedOut);
    // The workspace is made available before the account is announced, because setAccount calls
    // the pane at once and the load it starts needs that workspace.
    signedIn = true;
    host.setAccount("u1");
    // Checked without pumping events: the pane must leave the signed-out state within the callback
    // itself.
    EXPECT_EQ(pane->content(), AgentsPane::Content::loading);
    ASSERT_TRUE(runUntil([&] { return pane->content() == AgentsPane::Content::empty; }));
    EXPECT_EQ(text(pane, "message"), "No folders given yet.");
}

TEST_F(AgentsScreensTest, TheGuideKeepsTheStateChosen) {
    AgentsModel model(services());
    TestHost host(model);
    fill(model, std::vector<AgentsModel::Row>{});
    auto window = show(host);
    EXPECT_TRUE(pane->guideOpen());
    pane->findChild<QAbstractButton*>("guideToggle")->click();
    EXPECT_FALSE(pane->findChild<QWidget*>("guideSteps")->isVisible());
    // Rows arriving and leaving would by themselves shut the guide and open it again. After the
    // click on the toggle the person's choice holds, so it stays shut with the list empty.
    model.setRows(std::vector<AgentsModel::Row>{liveRow("a", std::nullopt)});
    model.setRows(std::vector<AgentsModel::Row>{});
    EXPECT_FALSE(pane->guideOpen());
    QStringList commands;
    for (auto* command : pane->findChildren<QLabel*>("command")) commands << command->text();
    EXPECT_EQ(commands, (QStringList{"tarnu agent join TARNU-JOIN-\u2026",
                                     "tarnu ls\ntarnu get report.pdf\ntarnu put results.csv results.csv\n\n"
                                     "tarnu s3 keys create   # then point S3 tools at\n"
                                     "tarnu serve s3         # 127.0.0.1:9000"}));
}

// On a service other than the built-in one, the join command the guide and
// the sheet show names it, so that it works as shown on a fresh computer;
// an address that is not one shell word is quoted.
TEST_F(AgentsScreensTest, TheJoinCommandNamesAServiceThatIsNotTheBuiltInOne) {
    auto withService = services();
    withService.serviceAddress = "http://127.0.0.1:8443";
    AgentsModel model(withService);
    EXPECT_EQ(model.joinCommand("TARNU-JOIN-ABCDE"),
              "tarnu agent join --service http://127.0.0.1:8443 TARNU-JOIN-ABCDE");
    TestHost host(model);
    fill(model, std::vector<AgentsModel::Row>{});
    auto window = show(host);
    QStringList commands;
    for (auto* command : pane->findChildren<QLabel*>("command")) commands << command->text();
    // Stops here if nothing was found, since front() on an empty list is undefined.
    ASSERT_FALSE(commands.isEmpty());
    EXPECT_EQ(commands.front(), "tarnu agent join --service http://127.0.0.1:8443 TARNU-JOIN-\u2026");

    auto odd = services();
    odd.serviceAddress = "https://tarnu.example.org/a b";
    EXPECT_EQ(AgentsModel(odd).joinCommand("T"), "tarnu agent join --service 'https://tarnu.example.org/a b' T");
    EXPECT_EQ(AgentsModel(services()).joinCommand("T"), "tarnu agent join T");
}

// Opens the sheet in a window the fixture owns and counts in `closed` how often the sheet asks to
// be closed.
class GiveFolderSheetTest : public AgentsScreensTest {
  protected:
    GiveFolderSheet* open(TestHost& host) {
        // Replacing the window destroys the earlier one and the sheet inside it, so pointers kept
        // from a previous open() are no longer valid.
        window = std::make_unique<QWidget>();
        sheet = new GiveFolderSheet(
            host, [this] { ++closed; }, window.get());
        showOffscreen(window.get());
        drain();
        return sheet;
    }
    QAbstractButton* button(const char* name) { return sheet->findChild<QAbstractButton*>(QString::fromLatin1(name)); }
    QString title() { return sheet->frame()->title()->text(); }
    // A frame without an error line reads as an empty string.
    QString errorLine() { return sheet->frame()->error() ? sheet->frame()->error()->text() : QString(); }

    std::unique_ptr<QWidget> window;
    GiveFolderSheet* sheet = nullptr;
    int closed = 0;
};

TEST_F(GiveFolderSheetTest, TheFormChoosesDriveFolderAndName) {
    AgentsModel model(services());
    TestHost host(model);
    // The model is loaded before the sheet opens, so the form has its drive and folders from the
    // start.
    refreshed(model);
    open(host);
    EXPECT_EQ(sheet->step(), Step::form);
    EXPECT_EQ(title(), "Give a folder to an agent");
    EXPECT_FALSE(sheet->findChild<QComboBox*>("drivePicker"));  // one drive
    EXPECT_FALSE(button("makeButton")->isEnabled());
    auto* folders = sheet->findChild<QComboBox*>("folderPicker");
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->itemText(0), "Choose a folder");
    // The prompt and five folders made by the fixture: Projects, the three inside it, and Reports.
    EXPECT_EQ(folders->count(), 6);

    sheet->chooseFolder("Projects/Site");
    // Choosing a folder fills in the name with the last part of its path.
    EXPECT_EQ(sheet->label(), "Site");
    EXPECT_EQ(sheet->findChild<Field*>("nameField")->edit()->text(), "Site");
    EXPECT_TRUE(button("makeButton")->isEnabled());

    // A second drive brings the Drive row; choosing it clears the folder only.
    const DriveInfo second = owner.create("Second", agentsNow);
    // The drive was created in the workspace behind the model's back; the open sheet gains its
    // picker through this refresh.
    refreshed(model);
    auto* drives = sheet->findChild<QComboBox*>("drivePicker");
    ASSERT_TRUE(drives);
    EXPECT_EQ(drives->count(), 2);
    sheet->chooseDrive(second.id);
    EXPECT_EQ(sheet->path(), "");
    EXPECT_EQ(sheet->label(), "Site");
    // The new drive has no folders, which leaves the prompt alone. With no folder chosen the
    // button is disabled, although the name is still there.
    EXPECT_EQ(sheet->findChild<QComboBox*>("folderPicker")->count(), 1);
    EXPECT_FALSE(button("makeButton")->isEnabled());
}

TEST_F(GiveFolderSheetTest, MakingShowsTheCommandCopiesItAsASecretAndFollowsTheJoin) {
    AgentsModel model(services());
    TestHost host(model);
    refreshed(model);
    open(host);

    // Locked: the form keeps its error and its button.
    signedIn = false;
    sheet->chooseFolder("Reports");
    sheet->make();
    ASSERT_TRUE(runUntil([&] { return !sheet->working(); }));
    EXPECT_EQ(errorLine(), "Sign in and unlock your vault first.");
    EXPECT_TRUE(button("makeButton")->isEnabled());
    signedIn = true;

    // A name of spaces is the folder's; 30 days from the moment of making.
    sheet->setLabel("   ");
    sheet->setExpiry(GiveFolderSheet::Expiry::month);
    sheet->make();
    ASSERT_TRUE(runUntil([&] { return model.made().has_value(); }));
    EXPECT_EQ(sheet->step(), Step::command);
    const auto made = *model.made();
    EXPECT_EQ(made.label, "Reports");
    // 2,592,000 seconds are 30 × 86,400. The clock hasn't been moved yet, so the moment of making
    // is agentsNow.
    EXPECT_EQ(stored(made.id).expires, agentsNow + 2'592'000s);
    EXPECT_EQ(stored(made.id).access, ScopeAccess::write);
    EXPECT_EQ(title(), "Run this on the agent's computer");
    const std::string command = "tarnu agent join " + made.token;
    EXPECT_EQ(sheet->findChild<QLabel*>("command")->text(), QString::fromStdString(command));
    EXPECT_EQ(sheet->findChild<Text*>("waitingLine")->text(), "Waiting for it to join\u2026");

    button("copyButton")->click();
    button("copyButton")->click();
    ASSERT_EQ(host.pasteboard.puts.size(), 2u);
    EXPECT_EQ(host.pasteboard.puts[0], std::make_pair(command, true));
    // A line break in the copied text could make a shell run the command as soon as it is pasted.
    EXPECT_EQ(host.pasteboard.puts[0].first.find('\n'), std::string::npos);
    EXPECT_TRUE(sheet->copied());
    ASSERT_TRUE(runUntil([&] { return !sheet->working(); }));
    EXPECT_EQ(sheet->findChild<QWidget*>("copyButton")->findChild<Text*>()->text(), "Copied");

    // The computer joins: the key check names it and its key; the label bold.
    join(made, "ci box");
    advance(30s);
    ticked(model);
    ASSERT_EQ(sheet->step(), Step::keyCheck);
    EXPECT_EQ(title(), "Let ci box use Reports?");
    // The runs show that just the label is bold; the computer's name, which the other side chose,
    // stays plain.
    EXPECT_EQ(sheet->frame()->title()->runs(), (TextRuns{{"Let ci box use ", false}, {"Reports", true}, {"?", false}}));
    const std::string key = model.row(made.id)->record.agent->fingerprint();
    ASSERT_EQ(QString::fromStdString(key).remove(' ').size(), 16);
    QStringList texts;
    // StyledText has no meta-object of its own, so findChildren can't select it by type. All
    // widgets are walked and cast, and the sentence is looked for among the texts found.
    for (auto* each : sheet->frame()->findChildren<QWidget*>())
        if (auto* styled = dynamic_cast<StyledText*>(each)) texts << styled->text();
    EXPECT_TRUE(texts.contains(QString::fromStdString(
        "Its key is " + key +
        ". Let it in only if that matches the key the computer printed when it joined. If it doesn't, someone else "
        "used the token: revoke it.")));

    // Let in: the done view, without an error line whatever the model holds.
    button("letInButton")->click();
    ASSERT_TRUE(runUntil([&] { return sheet->step() == Step::done; }));
    // Set after the step was reached, so an error from elsewhere in the model is shown not to leak
    // into the done view.
    model.setLastError("stale");
    EXPECT_EQ(title(), "ci box has Reports");
    EXPECT_EQ(errorLine(), "");
    // On the done view the frame's cancel button is the way out: it clears the made token and
    // reports the close once.
    sheet->frame()->cancelButton()->click();
    EXPECT_FALSE(model.made());
    EXPECT_EQ(closed, 1);
}

// The command's well in the field fill, its text in the primary ink, in
// both appearances.
TEST_F(GiveFolderSheetTest, TheCommandSitsOnItsWellInEachAppearance) {
    AgentsModel model(services());
    TestHost host(model);
    model.setPreviewing(true);
    // A made token on a previewing model puts the sheet straight at the command step, with no call
    // to the service.
    model.setMade(AgentsModel::Made{UUID::random(), "site", "TARNU-JOIN-ABCDE-FGHIJ"});
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::light ? "light" : "dark");
        open(host);
        // Unlike show(), this sets the appearance on a sheet already on screen, so the colours
        // have to follow a change; drain lets it settle before rendering.
        setAppearance(window.get(), appearance);
        window->resize(440, 400);
        drain();
        auto* command = sheet->findChild<QLabel*>("command");
        ASSERT_TRUE(command);
        QWidget* well = command->parentWidget();
        QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Palette::canvas.resolve(appearance));
        window->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Five pixels in at half height lies within the well but away from its corners, so the
        // sample is the plain fill.
        const QPoint inside = well->mapTo(window.get(), QPoint(5, well->height() / 2));
        EXPECT_TRUE(near(image.pixelColor(inside), onCanvas(Palette::fieldFill, appearance)));
        EXPECT_EQ(command->palette().color(QPalette::WindowText), Palette::ink.resolve(appearance));
        // Plain text keeps the label from reading anything in the command as markup.
        EXPECT_EQ(command->textFormat(), Qt::PlainText);
        EXPECT_EQ(command->text(), "tarnu agent join TARNU-JOIN-ABCDE-FGHIJ");
    }
}

TEST_F(GiveFolderSheetTest, NotNowForgetsTheTokenAndTheRowKeepsLetIn) {
    AgentsModel model(services());
    TestHost host(model);
    const auto made = give(model, "Reports", "reports");
    join(made);
    advance(30s);
    ticked(model);
    // Opened after the join was recorded, the sheet starts at the key check, because the model
    // still holds the made token.
    open(host);
    ASSERT_EQ(sheet->step(), Step::keyCheck);
    sheet->frame()->cancelButton()->click();
    EXPECT_FALSE(model.made());
    EXPECT_EQ(closed, 1);
    // Leaving the sheet neither confirms nor revokes: the record stays joined, the stage in which
    // its row offers letIn.
    EXPECT_EQ(model.row(made.id)->stage(clock.load()), AgentsModel::Stage::joined);
}

}  // namespace
}  // namespace tarnu::test
