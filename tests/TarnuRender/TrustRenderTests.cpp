// The trust family in process over the render root: one run of both passes
// for the whole suite, each scene's view read as it is drawn (its texts, its
// codes, its status card and that card's tint), then checked scene by scene.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStringList>
#include <QWidget>
#include <cstdio>
#include <iostream>
#include <map>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Render/TrustRender.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Trust/PreviewTrustBackend.h"
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/HistorySheet.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/TrustStatusCard.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCrypto/Digest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

// Draws the trust scenes in this process, once per colour scheme, and checks what the widgets
// showed and how the run reported itself. The TrustRun suite does the drawing once: its set-up
// builds the family, and a callback lays out each view, grabs it and reads it into a Seen kept by
// file name. The checks then look only at those records, the state noted after each pass and the
// model left behind. The later tests build what they need themselves: demo codes and states
// compared directly, and two runs over an altered sample, one short of a drive and one with a
// renamed team.
QString q(const std::string& text) { return QString::fromStdString(text); }

// What one drawing showed.
struct Seen {
    // The key of a drawing, such as "team-codes-dark.png"; scene() finds a record by it.
    std::string file;
    // In logical units: the grabbed picture's pixels divided by its device pixel ratio, so 1320
    // pixels at ratio 2 count as 660.
    int width = 0;
    QStringList texts;
    // Every code shown, one entry per code: its word lines joined.
    QStringList codes;
    // Empty when the view holds no status card at all. A card that exists but is hidden sets this
    // and leaves `cardShown` false.
    std::optional<TeamTrust::Status> status;
    bool cardShown = false;
    // The card's fill beside its left edge, and what the two tints give
    // over the canvas in this scheme.
    QColor tint, overTrouble, overWait;
    std::vector<std::int64_t> historySeqs;
    // Empty when the view holds no check sheet, so a check must test for a value before reading
    // it.
    std::optional<bool> mismatch;
    bool recordsCard = false;
};

// What the model held after a pass.
struct AfterPass {
    // The first three defaults are the opposite of what the check after each pass expects, so a
    // record left unfilled would fail it.
    RecordsState records = RecordsState::missing;
    bool pendingJoin = true;
    bool emailCodes = true;
    std::optional<std::vector<TeamsModel::WaitingJoin>> previewWaiting;
    std::optional<std::string> selected;
};

// Blends by painting one pixel: Source mode lays the canvas down as it is, then SourceOver puts
// `top` on it by its alpha. Black at alpha 128 over white, for instance, gives about 127 in each
// colour channel.
QColor over(const QColor& top, const QColor& canvas) {
    QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
    pixel.fill(Qt::transparent);
    QPainter painter(&pixel);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(0, 0, 1, 1, canvas);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(0, 0, 1, 1, top);
    painter.end();
    return pixel.pixelColor(0, 0);
}

// Goes through all descendants of `view`, not `view` itself, and adds to what `seen` already
// holds. Texts come in the order of the widget tree, which need not be the order on screen.
void read(QWidget* view, Seen& seen) {
    for (auto* each : view->findChildren<QWidget*>()) {
        // Visibility is asked relative to `view`: a widget hidden itself or inside a hidden parent
        // is skipped, whether or not the window is on screen.
        if (!each->isVisibleTo(view)) continue;
        // One chain, so a widget gives its text once, by the first type that fits.
        if (auto* text = dynamic_cast<Text*>(each))
            seen.texts << text->text();
        else if (auto* styled = dynamic_cast<StyledText*>(each))
            seen.texts << styled->text();
        else if (auto* label = qobject_cast<QLabel*>(each))
            seen.texts << label->text();
        else if (auto* field = qobject_cast<QLineEdit*>(each))
            seen.texts << field->text();
        // Not part of the chain above: a widget that gave a text can also give a code. Lines are
        // joined by one space, as words() does, so the two can be compared whole.
        if (auto* row = dynamic_cast<CodeRow*>(each)) seen.codes << row->codeLines().join(" ");
        if (auto* block = dynamic_cast<CodeBlock*>(each)) seen.codes << block->lines().join(" ");
        if (dynamic_cast<RecordsCard*>(each)) seen.recordsCard = true;
        if (auto* sheet = dynamic_cast<CheckCodesSheet*>(each)) seen.mismatch = sheet->mismatch();
        if (auto* list = dynamic_cast<HistoryList*>(each)) {
            // Read from the model and not from painted rows, so changes scrolled out of sight
            // count too.
            auto* model = list->historyModel();
            for (int row = 0; row < model->rowCount(); ++row)
                seen.historySeqs.push_back(model->data(model->index(row), HistoryModel::seqRole).toLongLong());
        }
    }
}

// Holds one shared run for the suite. The checks are static functions over it, called in turn from
// a single test.
class TrustRun : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. A failed set-up is kept in `setUpFailure` for the
    // test to assert on.
    static void SetUpTestSuite() {
        run = new Run;
        run->start();
    }
    static void TearDownTestSuite() {
        delete run;
        run = nullptr;
    }

    struct Run {
        // The order of these members matters: they are destroyed in reverse, so the family goes
        // before the root it was staged on, and the root before its folder.
        test::TemporaryFolder folder;
        std::unique_ptr<TeamsRenderRoot> root = std::make_unique<TeamsRenderRoot>(folder.path());
        std::unique_ptr<TrustFamily> family;
        std::vector<Seen> seen;
        std::vector<AfterPass> after;
        std::optional<std::string> setUpFailure;
        // Stays -1 when the run stops during set-up, so it can't be taken for the 0 of a finished
        // run.
        int status = -1;
        std::string errors;

        TeamsModel& teams() { return root->teamModel(); }

        // Stages, sets up, draws one pass per scheme and collects the report. Either early return
        // leaves `seen` and `after` empty.
        void start() {
            auto stage = trustStage(*root);
            if (!stage) {
                setUpFailure = "no demo team service";
                return;
            }
            family = std::make_unique<TrustFamily>(std::move(*stage),
                                                   TrustDemo::make(std::chrono::system_clock::now(), demoMe()));
            setUpFailure = family->setUp();
            if (setUpFailure) return;
            // The folder is only a name here: drawn() keeps records in memory and writes no
            // picture.
            RenderReport report(trustFamilyName, "/nonexistent");
            const TrustFamily::Draw draw = [this](const std::string& file, std::unique_ptr<QWidget> view,
                                                  const Scheme& scheme) {
                return drawn(file, std::move(view), scheme);
            };
            for (const auto& scheme : schemes) {
                family->pass(scheme, draw, report);
                // Noted right after each pass, before the next one changes the same model. The
                // values follow the field order of AfterPass.
                after.push_back({teams().records(), teams().pendingJoin().has_value(), !teams().emailCodes().empty(),
                                 teams().previewWaiting(), teams().selectedWorkspace()});
            }
            char* text = nullptr;
            std::size_t size = 0;
            // The stream allocates its buffer itself. `text` and `size` can be relied on only once
            // it is closed, and the buffer is then ours to free.
            std::FILE* sink = open_memstream(&text, &size);
            // Both of the report's streams are the same sink, so one text holds everything it
            // says.
            status = report.finish(sink, sink);
            std::fclose(sink);
            errors.assign(text, size);
            std::free(text);
            std::cout << errors;
        }

        // Lets the view settle before grabbing it, then reads widgets and picture into one record.
        // Both ways out answer true, so no scene fails for want of a file.
        bool drawn(const std::string& file, std::unique_ptr<QWidget> view, const Scheme& scheme) {
            const auto appearance = scheme.colors == ColorScheme::dark ? Appearance::dark : Appearance::light;
            auto surface = makeRenderSurface(std::move(view));
            setAppearance(surface.get(), appearance);
            surface->resize(surface->sizeHint());
            surface->show();
            // Handles events for fifty milliseconds even when few arrive, giving queued work and
            // short timers time to run before the size is looked at again.
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // The first size was taken before any events ran. Layout or late widgets may have
            // changed the hint since, and a stale size would give a wrong width.
            if (surface->sizeHint() != surface->size()) {
                surface->resize(surface->sizeHint());
                QCoreApplication::processEvents();
            }
            // Widgets a view added while it settled are shown by a queued
            // call: delivered before the view is read.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const QImage image = surface->grab().toImage();
            // This local hides the member list of the same name, hence `this->seen` further down.
            Seen seen;
            seen.file = file;
            seen.width = qRound(image.width() / image.devicePixelRatio());
            read(surface.get(), seen);
            // The screens' views carry no meta-object: found by their C++ type.
            TrustStatusCard* card = nullptr;
            for (auto* each : surface->findChildren<QWidget*>())
                if (!card) card = dynamic_cast<TrustStatusCard*>(each);
            if (card) {
                seen.status = card->status();
                seen.cardShown = card->isVisibleTo(surface.get());
                if (seen.cardShown) {
                    // Samples the fill three units in from the left edge at half height. The point
                    // is in the surface's logical units while the picture is in pixels: (23, 40)
                    // at ratio 2 reads pixel (46, 80).
                    const QPoint at = card->mapTo(surface.get(), QPoint(3, card->height() / 2));
                    const double scale = image.devicePixelRatio();
                    seen.tint = image.pixelColor(qRound(at.x() * scale), qRound(at.y() * scale));
                }
            }
            const QColor canvas = Palette::canvas.resolve(appearance);
            // Worked out for every drawing, with or without a card, from this scheme's palette.
            seen.overTrouble = over(Palette::warnSoft.resolve(appearance), canvas);
            seen.overWait = over(Palette::accentSoft.resolve(appearance), canvas);
            surface->hide();
            // A scene drawn again replaces its first drawing, in its place.
            for (auto& earlier : this->seen)
                if (earlier.file == file) {
                    // Reusing the slot keeps one entry per file, which the count of 100 and the
                    // checks by index depend on.
                    earlier = std::move(seen);
                    return true;
                }
            this->seen.push_back(std::move(seen));
            return true;
        }
    };
    static Run* run;

    // The scene's drawing in the scheme; fails the test when it is missing.
    static const Seen& scene(const std::string& stem, const char* scheme = "light") {
        const auto file = stem + "-" + scheme + ".png";
        for (const auto& each : run->seen)
            if (each.file == file) return each;
        // ADD_FAILURE doesn't stop the caller, so it still needs a reference that stays valid;
        // this empty record serves for that.
        static const Seen none;
        ADD_FAILURE() << "no drawing of " << file;
        return none;
    }
    // Looks inside single texts, with case counting. A sentence spread over two widgets isn't
    // found, and a code in `codes` isn't searched.
    static bool shows(const Seen& seen, const QString& part) {
        for (const auto& text : seen.texts)
            if (text.contains(part)) return true;
        return false;
    }
    // Each check is its own function, so a failed ASSERT in one returns from that one alone and
    // the following checks still run.
    static void BothPassesDrawAllFiftyScenesInOrderLightFirst();
    static void EachPassEndsWithNothingLeftWaiting();
    static void TheStatusCardTakesItsToneTintInBothSchemesAndIsAbsentWithNothingToReport();
    static void CodesShownAreTheDemoCodesOfEachState();
    static void TheCheckSheetsDifferOnlyByTheMismatchBlock();
    static void TheHistoryListsNineChangesNewestFirst();
    static void TheUpgradeConfirmationShowsItsOneDifference();
    static void TheApprovalCardsSteps();
    static void TheJoinersSheetsAndTheRecordsCases();
    static QString words(const TrustCode& code) {
        QStringList lines;
        for (const auto& line : TeamTrust::codeLines(code)) lines << q(line);
        return lines.join(" ");
    }
};
TrustRun::Run* TrustRun::run = nullptr;

void TrustRun::BothPassesDrawAllFiftyScenesInOrderLightFirst() {
    ASSERT_FALSE(run->setUpFailure) << *run->setUpFailure;
    EXPECT_EQ(run->status, 0) << run->errors;
    // An assertion, because the loop below indexes up to 99. Scene i is at i in light and at 50 +
    // i in dark: the last one is at 49 and 99.
    ASSERT_EQ(run->seen.size(), 100u);
    for (std::size_t i = 0; i < 50; ++i) {
        const auto stem = run->family->scenes()[i].stem;
        EXPECT_EQ(run->seen[i].file, stem + "-light.png");
        EXPECT_EQ(run->seen[50 + i].file, stem + "-dark.png");
    }
    EXPECT_EQ(run->seen.back().file, "team-records-elsewhere-dark.png");
    // Pane scenes 660 wide, the approval card's 600; sheets size themselves.
    for (const auto& seen : run->seen) {
        if (seen.file.rfind("team-", 0) == 0 || seen.file.rfind("personal-", 0) == 0 ||
            seen.file.rfind("drives-", 0) == 0 || seen.file.rfind("invite-", 0) == 0)
            EXPECT_EQ(seen.width, paneFrameWidth) << seen.file;
        if (seen.file.rfind("approval-", 0) == 0) EXPECT_EQ(seen.width, cardFrameWidth) << seen.file;
    }
}

void TrustRun::EachPassEndsWithNothingLeftWaiting() {
    ASSERT_EQ(run->after.size(), 2u);
    for (const auto& after : run->after) {
        EXPECT_EQ(after.records, RecordsState::ok);
        EXPECT_FALSE(after.pendingJoin);
        EXPECT_FALSE(after.emailCodes);
        // No list and an empty list are different answers: the preview must still be in place,
        // with nobody waiting in it.
        ASSERT_TRUE(after.previewWaiting);
        EXPECT_TRUE(after.previewWaiting->empty());
        // Only the throwaway defaults hold the last team the run selected.
        EXPECT_EQ(after.selected, run->family->owned().id);
    }
}

void TrustRun::TheStatusCardTakesItsToneTintInBothSchemesAndIsAbsentWithNothingToReport() {
    for (const char* scheme : {"light", "dark"}) {
        const auto& trouble = scene("team-service-trouble", scheme);
        // Stops here if the card is absent or hidden: the lines below read the status and the
        // sampled tint.
        ASSERT_TRUE(trouble.status && trouble.cardShown) << scheme;
        EXPECT_EQ(trouble.status->tone, TeamTrust::Status::Tone::trouble);
        const auto& waiting = scene("team-waiting-confirmation", scheme);
        ASSERT_TRUE(waiting.status && waiting.cardShown) << scheme;
        EXPECT_EQ(waiting.status->tone, TeamTrust::Status::Tone::wait);
        for (const auto& [seen, expected] : {std::pair{&trouble, trouble.overTrouble}, {&waiting, waiting.overWait}}) {
            // Two steps of 255 are allowed per channel, for rounding between the grabbed widget
            // and the one-pixel blend.
            EXPECT_NEAR(seen->tint.red(), expected.red(), 2) << seen->file;
            EXPECT_NEAR(seen->tint.green(), expected.green(), 2) << seen->file;
            EXPECT_NEAR(seen->tint.blue(), expected.blue(), 2) << seen->file;
            EXPECT_NEAR(seen->tint.alpha(), expected.alpha(), 2) << seen->file;
        }
        // The two tints differ from each other in every scheme.
        EXPECT_NE(trouble.overTrouble, trouble.overWait);
        const auto& plain = scene("team-codes", scheme);
        // No status means that no card was found in the view, which is stricter than a hidden one.
        EXPECT_FALSE(plain.status);
        EXPECT_FALSE(plain.cardShown);
    }
}

void TrustRun::CodesShownAreTheDemoCodesOfEachState() {
    const auto& owned = run->family->owned();
    const QString team = words(demoTrustCode("team." + owned.id));
    // The demo derives a code from a label. This one ends in 9, matching the nine changes in the
    // history sheet.
    const QString history = words(demoTrustCode("head." + owned.id + ".9"));
    for (const char* scheme : {"light", "dark"}) {
        const auto& codes = scene("team-codes", scheme).codes;
        EXPECT_TRUE(codes.contains(team))
            << codes.join(" | ").toStdString() << " / " << scene("team-codes", scheme).texts.join(" | ").toStdString();
        EXPECT_TRUE(codes.contains(history)) << codes.join(" | ").toStdString();
    }
    // Compared as whole lists: the scheme may change colours, but neither the codes nor their
    // order.
    EXPECT_EQ(scene("team-codes").codes, scene("team-codes", "dark").codes);

    const auto& split = scene("team-histories-differ");
    const QString mine = words(demoTrustCode("mine")), theirs = words(demoTrustCode("theirs"));
    // Without this, a pane showing one code twice could pass both lines below.
    EXPECT_NE(mine, theirs);
    // Either place will do: a code widget, or a plain text holding all the words in one piece.
    EXPECT_TRUE(split.codes.contains(mine) || shows(split, mine)) << split.codes.join(" | ").toStdString();
    EXPECT_TRUE(split.codes.contains(theirs) || shows(split, theirs)) << split.codes.join(" | ").toStdString();

    // An unsigned team has no codes at all.
    EXPECT_TRUE(scene("team-legacy").codes.isEmpty()) << scene("team-legacy").codes.join(" | ").toStdString();
    EXPECT_FALSE(shows(scene("team-legacy"), "Team code"));
}

void TrustRun::TheCheckSheetsDifferOnlyByTheMismatchBlock() {
    const auto& plain = scene("sheet-check-history");
    const auto& mismatch = scene("sheet-check-mismatch");
    ASSERT_TRUE(plain.mismatch && mismatch.mismatch);
    EXPECT_FALSE(*plain.mismatch);
    EXPECT_TRUE(*mismatch.mismatch);
    EXPECT_EQ(plain.codes, mismatch.codes);
    // Built by the sheet's own function with the team's name, so the check follows a change of
    // wording.
    const QString sentence =
        CheckCodesSheet::mismatchText(TeamTrust::CheckMode::history(), q(run->family->owned().name));
    EXPECT_TRUE(shows(mismatch, sentence)) << mismatch.texts.join(" | ").toStdString();
    EXPECT_FALSE(shows(plain, sentence));
}

void TrustRun::TheHistoryListsNineChangesNewestFirst() {
    // The whole list is compared, so a missing, repeated or misplaced change fails.
    EXPECT_EQ(scene("sheet-history").historySeqs, (std::vector<std::int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

void TrustRun::TheUpgradeConfirmationShowsItsOneDifference() {
    const auto& pane = scene("team-upgrade-confirm");
    const auto& sheet = scene("sheet-confirm-upgrade");
    const QString difference = q(std::string(PreviewSample::member.email));
    // filter() keeps each text that contains the phrase, and exactly one must: none would mean the
    // difference is hidden, two that it is repeated.
    EXPECT_EQ(pane.texts.filter(difference + ": the key").size(), 1) << pane.texts.join(" | ").toStdString();
    EXPECT_EQ(sheet.texts.filter(difference + ": the key").size(), 1) << sheet.texts.join(" | ").toStdString();
    // The upgrade sheet drew the admin team's plan of three people.
    EXPECT_TRUE(shows(scene("sheet-upgrade"), "These 3 people"))
        << scene("sheet-upgrade").texts.join(" | ").toStdString();
}

void TrustRun::TheApprovalCardsSteps() {
    const auto& typed = scene("approval-type-code");
    // QStringList::contains wants a text equal to this one, unlike shows(), which looks inside
    // texts.
    EXPECT_TRUE(typed.texts.contains("593 06")) << typed.texts.join(" | ").toStdString();
    const auto& wrong = scene("approval-wrong-code");
    const auto& approvals = run->teams().approvals();
    // Checked first because at() throws for a team that isn't there. The address comes from the
    // model as the last pass left it.
    ASSERT_TRUE(approvals.count(run->family->owned().id));
    const auto email = approvals.at(run->family->owned().id).front().email;
    EXPECT_TRUE(shows(wrong, "That isn't the code " + q(email) + "'s Tarnu shows. Nobody was added"))
        << wrong.texts.join(" | ").toStdString();
    EXPECT_FALSE(wrong.texts.contains("593 06"));
    const auto& key = scene("approval-compare-key");
    EXPECT_TRUE(key.texts.contains("5D1E 07A3 C9")) << key.texts.join(" | ").toStdString();
}

void TrustRun::TheJoinersSheetsAndTheRecordsCases() {
    const QString code = q(TeamTrust::spacedCode(std::string(PreviewTeamService::defaultSampleCode)));
    EXPECT_TRUE(shows(scene("sheet-join-code"), code)) << scene("sheet-join-code").texts.join(" | ").toStdString();
    // The code belongs to the joiner's side, so the admin's waiting sheet must not show it.
    EXPECT_FALSE(shows(scene("sheet-join-waiting-admin"), code));
    EXPECT_TRUE(shows(scene("drives-join-code"), code));
    // The join sheet of the set-up case carries the set-up note.
    EXPECT_TRUE(shows(scene("sheet-join-setup"), "Used Teams on another computer?"));
    EXPECT_TRUE(scene("personal-records-missing").recordsCard);
    // The two personal cases are told apart here: missing records bring the card, while a team
    // space not set up brings only the notice.
    EXPECT_FALSE(scene("personal-not-set-up").recordsCard);
    EXPECT_TRUE(shows(scene("personal-not-set-up"), TeamPane::personalNotice));
    EXPECT_TRUE(scene("team-records-missing").recordsCard);
    EXPECT_TRUE(shows(scene("team-records-elsewhere"), RecordsCard::titleFor(RecordsState::elsewhere)));
}

// One run of the family costs some seconds: every check reads that run.
TEST_F(TrustRun, BothPassesDrawEveryScene) {
    // The same assertion inside the first check would return from that check alone. Here it ends
    // the test, before later checks use a family that may not exist.
    ASSERT_FALSE(run->setUpFailure) << *run->setUpFailure;
    BothPassesDrawAllFiftyScenesInOrderLightFirst();
    {
        // All checks share one test name, so the trace puts the check's own name into a failure
        // message.
        SCOPED_TRACE("EachPassEndsWithNothingLeftWaiting");
        EachPassEndsWithNothingLeftWaiting();
    }
    {
        SCOPED_TRACE("TheStatusCardTakesItsToneTintInBothSchemesAndIsAbsentWithNothingToReport");
        TheStatusCardTakesItsToneTintInBothSchemesAndIsAbsentWithNothingToReport();
    }
    {
        SCOPED_TRACE("CodesShownAreTheDemoCodesOfEachState");
        CodesShownAreTheDemoCodesOfEachState();
    }
    {
        SCOPED_TRACE("TheCheckSheetsDifferOnlyByTheMismatchBlock");
        TheCheckSheetsDifferOnlyByTheMismatchBlock();
    }
    {
        SCOPED_TRACE("TheHistoryListsNineChangesNewestFirst");
        TheHistoryListsNineChangesNewestFirst();
    }
    {
        SCOPED_TRACE("TheUpgradeConfirmationShowsItsOneDifference");
        TheUpgradeConfirmationShowsItsOneDifference();
    }
    {
        SCOPED_TRACE("TheApprovalCardsSteps");
        TheApprovalCardsSteps();
    }
    {
        SCOPED_TRACE("TheJoinersSheetsAndTheRecordsCases");
        TheJoinersSheetsAndTheRecordsCases();
    }
}

TEST(TrustDemoData, TheDemoCodeIsTheFirstElevenBytesOfSHA256) {
    // SHA-256("abc") begins ba7816bf 8f01cfea 414140de.
    const Bytes expected{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40};
    EXPECT_EQ(demoTrustCode("abc").bytes, expected);
    TeamWorkspace team;
    team.id = "T1";
    const auto nine = demoTrustState(team, 9), ten = demoTrustState(team, 10);
    // Equal input gives an equal state, so no clock or random value enters it. From 9 to 10
    // changes the team code stays and only the history code moves.
    EXPECT_EQ(nine, demoTrustState(team, 9));
    EXPECT_EQ(nine.teamCode, ten.teamCode);
    EXPECT_NE(nine.historyCode, ten.historyCode);
    EXPECT_EQ(nine.historyCode, demoTrustCode("head.T1.9"));
}

}  // namespace
}  // namespace tarnu::render

namespace tarnu::render {
namespace {

// Ends the report and returns all it said, errors and closing count together; the exit status
// comes back through `status`.
std::string finished(const RenderReport& report, int& status) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* sink = open_memstream(&text, &size);
    status = report.finish(sink, sink);
    std::fclose(sink);
    std::string said(text, size);
    std::free(text);
    return said;
}

TEST(TrustRenderSample, WithoutFinanceTheTwoDriveScenesAreMissingAndTheRunFails) {
    test::TemporaryFolder folder;
    TeamsRenderRoot root(folder.path());
    auto stage = trustStage(root);
    ASSERT_TRUE(stage);
    // The sample as if its owned team had no drive named "Finance".
    stage->previewDrives = [](TeamsRenderRoot& root) {
        // The usual step runs first, because it is what puts the drives in the model. Its answer
        // is passed on unchanged below.
        const bool ended = previewDemoDrives(root);
        for (const auto& team : root.teamModel().workspaces()) {
            if (team.name != PreviewSample::firstTeam) continue;
            auto& drives = root.teamModel().drives(team);
            // Edited as a copy and handed back through setList(), for the owned team alone.
            auto list = *drives.list();
            std::erase_if(list.drives, [](const DriveInfo& drive) { return drive.name == "Finance"; });
            drives.setList(list);
        }
        return ended;
    };
    TrustFamily family(std::move(*stage), TrustDemo::make(std::chrono::system_clock::now(), demoMe()));
    // A missing drive doesn't fail the set-up. It shows later, as files the report says it could
    // not write.
    ASSERT_FALSE(family.setUp());
    EXPECT_FALSE(family.finance());
    RenderReport report(trustFamilyName, folder.path() / "out");
    std::map<std::string, TeamTrustState> shown;
    const auto ownedID = family.owned().id;
    // Views are built, not drawn: what each scene shows is the model's state.
    const TrustFamily::Draw draw = [&](const std::string& file, std::unique_ptr<QWidget>, const Scheme&) {
        // The state is copied at the moment each scene is handed over, since later scenes change
        // the model.
        shown[file] = root.teamModel().trust().at(ownedID);
        return true;
    };
    for (const auto& scheme : schemes) family.pass(scheme, draw, report);
    int status = 0;
    const auto said = finished(report, status);
    EXPECT_EQ(status, 1);
    for (const char* file : {"team-drive-waiting-light.png", "sheet-check-drive-light.png",
                             "team-drive-waiting-dark.png", "sheet-check-drive-dark.png"})
        EXPECT_NE(said.find(std::string("could not write ") + (folder.path() / "out" / file).string()),
                  std::string::npos)
            << said;
    // Two scenes in two schemes are four files, and 100 less 4 leaves 96.
    EXPECT_NE(said.find("render-trust: 96 of 100 files"), std::string::npos) << said;
    // The pass went on at the not-fresh state, the same as with the drive.
    auto quiet = demoTrustState(family.owned(), 9);
    // The expected state is that of nine changes with only the freshness altered. The whole state
    // is compared, so anything left over from the skipped drive scenes would fail it.
    quiet.freshness = TrustRules::Freshness::quiet;
    EXPECT_EQ(shown.at("team-not-fresh-light.png"), quiet);
    EXPECT_EQ(shown.at("team-not-fresh-dark.png"), quiet);
}

TEST(TrustRenderSample, AnOwnedTeamUnderAnotherNameEndsTheRunBeforeAnyFolder) {
    test::TemporaryFolder folder;
    TeamsRenderRoot root(folder.path());
    auto stage = trustStage(root);
    ASSERT_TRUE(stage);
    // The new name has "and" where the sample has "&", enough for the lookup by name to find
    // nothing.
    for (const auto& team : stage->service->workspaces())
        if (team.name == PreviewSample::firstTeam) stage->service->rename(team, "Halden and Moss");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int status = renderTrust(std::move(*stage), folder.path() / "out");
    const auto errors = testing::internal::GetCapturedStderr();
    // Called only to end the capture and drop its text; the complaint is looked for on the error
    // stream.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("render-trust: no team named \"Halden & Moss\""), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out"));
}

}  // namespace
}  // namespace tarnu::render
