#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "TarnuTrust/TrustTest.h"

namespace tarnu::test {
namespace {

class TrustViewsTest : public DesignTest {
  protected:
    RecordingClipboard clip;
};

// The copy button puts the eight words on the clipboard (never the hex, and
// not as a secret), reads "Copied" for 1.5 s on the view clock, and shows
// only under the pointer or just after a copy.
TEST_F(TrustViewsTest, CopyingACodeGivesItsWordsAndResetsAfterItsWait) {
    const TrustCode code = codeOf(7);
    auto row = std::make_unique<CodeRow>("Team code", "Read it to someone.", code, true, clip);
    EXPECT_EQ(row->codeLines().size(), 3);  // two lines of words, the hex line
    EXPECT_EQ(designOpacity(row->copyButton()), 0.0);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(row.get(), &enter);
    EXPECT_EQ(designOpacity(row->copyButton()), 1.0);
    EXPECT_EQ(row->copyButton()->toolTip(), "Copy the team code");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row.get(), &leave);

    row->copyButton()->click();
    ASSERT_EQ(clip.given.size(), 1);
    EXPECT_EQ(clip.given[0].first, code.text());
    EXPECT_EQ(std::count(clip.given[0].first.begin(), clip.given[0].first.end(), ' '), 7);
    EXPECT_FALSE(clip.given[0].second);
    EXPECT_EQ(row->copyTitle(), "Copied");
    EXPECT_EQ(designOpacity(row->copyButton()), 1.0);
    clock().advance(1.0);
    // A second press starts its own wait; the first one to end resets.
    row->copyButton()->click();
    clock().advance(0.6);
    EXPECT_EQ(row->copyTitle(), "Copy");
    EXPECT_EQ(designOpacity(row->copyButton()), 0.0);

    // A wait that ends after the row closed writes into nothing.
    row->copyButton()->click();
    row.reset();
    clock().advance(2);
    EXPECT_EQ(clock().pendingDelays(), 0u);
}

// The code's words and hex can be selected as plain text: a double click
// picks a word of what the row shows. A block's words stay unselectable; its
// hex line is selectable and missing without details.
TEST_F(TrustViewsTest, CodeTextCanBeSelected) {
    const TrustCode code = codeOf(3);
    CodeRow row("Team code", "Read it to someone.", code, true, clip);
    showOffscreen(&row);
    ASSERT_EQ(row.codeTexts().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SelectableText* text = row.codeTexts()[i];
        EXPECT_EQ(text->text(), row.codeLines()[i]);
        EXPECT_EQ(text->textFormat(), Qt::PlainText);
        EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
    SelectableText* first = row.codeTexts()[0];
    const QPointF inWord(4, first->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, inWord, first->mapToGlobal(inWord), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(first, &press);
    QMouseEvent twice(QEvent::MouseButtonDblClick, inWord, first->mapToGlobal(inWord), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(first, &twice);
    EXPECT_TRUE(first->hasSelectedText());
    EXPECT_TRUE(row.codeLines()[0].split(' ').contains(first->selectedText())) << first->selectedText().toStdString();

    CodeBlock detailed("Team code", code, true);
    ASSERT_TRUE(detailed.hexText());
    EXPECT_EQ(detailed.hexText()->text(), *detailed.hexLine());
    EXPECT_TRUE(detailed.hexText()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(CodeBlock("Team code", code, false).hexText());
}

TEST_F(TrustViewsTest, BlocksAndHeadRowsShowWhatTheirFieldsSay) {
    const TrustCode code = codeOf(1);
    CodeBlock plain("Team code", code, false);
    EXPECT_EQ(plain.lines().size(), 2);
    EXPECT_EQ(plain.lines().join(" ").toStdString(), code.text());
    EXPECT_FALSE(plain.hexLine());
    // 11 bytes: 22 hex characters, five groups of four and one of two.
    CodeBlock detailed("Team code", code, true);
    ASSERT_TRUE(detailed.hexLine());
    const QStringList groups = detailed.hexLine()->split(' ');
    ASSERT_EQ(groups.size(), 6);
    EXPECT_EQ(groups.front(), "0102");
    EXPECT_EQ(groups.back().size(), 2);

    struct Case {
        std::optional<std::int64_t> split;
        std::int64_t seq;
        const char* detail;
    };
    for (const auto& c : {Case{std::nullopt, 12, "At change 12"}, Case{9, 12, "At change 12, split at change 9"},
                          Case{std::nullopt, 0, "At change 0"}}) {
        LogHead head;
        head.seq = c.seq;
        EXPECT_EQ(HeadRow::detailFor(c.split, head), c.detail);
    }
    NoticeRow bare("clock.arrow.circlepath", "Waiting for a check", std::nullopt);
    EXPECT_FALSE(bare.hasDetail());
}

TEST_F(TrustViewsTest, RendersLightAndDark) {
    const TrustCode code = codeOf(3);
    auto column = [&](bool copied) {
        auto widget = std::make_unique<QWidget>();
        widget->setFixedWidth(560);
        auto* layout = new QVBoxLayout(widget.get());
        layout->addWidget(new CodeRow("Team code", "The same on every member's computer.", code, false, clip));
        auto* detailed = new CodeRow("History code", "At change 7", code, true, clip);
        if (copied) detailed->copyButton()->click();
        layout->addWidget(detailed);
        TeamTrustState::Fork::Head head{LogHead{12, {}}, code};
        layout->addWidget(new HeadRow("The other one", 9, head, clip));
        layout->addWidget(new NoticeRow("clock.arrow.circlepath", "**Not bold** Waiting for a check", std::nullopt));
        layout->addWidget(new NoticeRow("lock", "Photos waits",
                                        "Someone in the team reads this drive's history code with you, and then "
                                        "the files held on this computer go up."));
        layout->addWidget(new CodeBlock("Team code", code, false));
        layout->addWidget(new CodeBlock("History code, at change 7", code, true));
        return widget;
    };
    renderBoth([&] { return column(false); }, "trust-small-views");
    renderBoth([&] { return column(true); }, "trust-small-views-copied");
}

}  // namespace
}  // namespace tarnu::test
