/*
 * Checks the building blocks of the settings panes one widget at a time: grouped rows, footnotes,
 * the danger button, the avatar and initials tiles, and link rows. Most tests ask a widget for its
 * state and then hand one to Drawn, which lays it out and takes a picture whose pixels are
 * compared with palette colours blended for the same look. The drawing loops run for light and for
 * dark and build a new widget on every turn, because Drawn takes ownership of the one it is given.
 * No window, root model or service takes part.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include "SettingsTest.h"
#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu::test {
namespace {

using Account = TarnuAPI::Session::User;

class SettingsWidgetsTest : public DesignTest {};

TEST_F(SettingsWidgetsTest, RowsAndGroups) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const Appearance look = toAppearance(scheme);
        auto* group = new RowGroup(QStringLiteral("Links"));
        auto* bare = new Row(QStringLiteral("Website"));
        group->add(bare);
        group->add(new Row(QStringLiteral("Send feedback"), QStringLiteral("Opens an email to the team.")));
        group->add(new Row(QStringLiteral("Privacy")));
        // Separators stand between neighbours, so three rows make two.
        ASSERT_EQ(group->separators().size(), 2u);
        // Only those two lines are there: none is left from an earlier
        // entry's layout to be drawn across a row.
        int lines = 0;
        // A line is told by its maximum height of 1. isHidden() is asked and not isVisible(),
        // since no child is visible before the group itself is shown.
        for (auto* child : group->findChildren<QWidget*>())
            if (!child->isHidden() && child->maximumHeight() == 1) ++lines;
        EXPECT_EQ(lines, 2);
        QWidget* first = group->separators()[0];
        const Drawn drawn(group, scheme, 400);
        // A row without detail is still 46 points high.
        EXPECT_EQ(bare->height(), 46);
        // The separator is the divider from 14 points in, nothing before it.
        const QColor surface = over(Palette::surface.resolve(look), Palette::canvas.resolve(look));
        // The expected colour is flattened from the bottom up: the surface over the canvas, then
        // the hairline at half its alpha over that.
        EXPECT_TRUE(
            near(drawn.at(first, QPoint(100, 0)), over(withAlpha(Palette::hairline.resolve(look), 0.5), surface), 4));
        EXPECT_TRUE(near(drawn.at(first, QPoint(6, 0)), surface, 4));
    }
    // A lone row has no neighbour, so no line may be made for it.
    RowGroup single;
    single.add(new Row(QStringLiteral("Only")));
    EXPECT_TRUE(single.separators().empty());
}

TEST_F(SettingsWidgetsTest, FootnotesRenderOurMarkdownAndEscapeNames) {
    // The name holds emphasis, a link, an HTML tag and a bare www address that Markdown with
    // autolinks would turn into an anchor. All of it has to come out as plain text.
    const QString name = QStringLiteral("*Evil* [team](https://evil.example) <b>x</b> www.evil.example");
    const QString markdown = QStringLiteral("Shared with **everyone** in ") + markdownEscaped(name) + ".";
    QTextDocument document;
    document.setHtml(Footnote::renderedHTML(markdown));
    // Equality with the raw name also shows that escaping leaves no visible backslashes and that
    // the tag is not swallowed.
    EXPECT_EQ(document.toPlainText(), QStringLiteral("Shared with everyone in ") + name + ".");
    bool bold = false, anchor = false;
    // A fragment is a run of text in one format. If bold spread beyond the marked word, the
    // fragment would no longer read "everyone" and the last branch would report it.
    for (auto block = document.begin(); block != document.end(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const auto fragment = it.fragment();
            if (fragment.charFormat().isAnchor()) anchor = true;
            if (fragment.text() == QLatin1String("everyone"))
                bold = fragment.charFormat().fontWeight() >= QFont::Bold;
            else if (fragment.charFormat().fontWeight() >= QFont::Bold)
                ADD_FAILURE() << "bold: " << fragment.text().toStdString();
        }
    EXPECT_TRUE(bold);
    EXPECT_FALSE(anchor);

    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        // shows() searches the entire picture, because where the glyphs land depends on the font.
        const Drawn drawn(new Footnote(markdown), scheme, 400);
        // Drawn in the tertiary ink.
        EXPECT_TRUE(shows(
            drawn.image,
            over(Palette::inkTertiary.resolve(toAppearance(scheme)), Palette::canvas.resolve(toAppearance(scheme))),
            6));
        // Pictures are written just when TARNU_RENDER_OUT names a folder; an ordinary run leaves
        // none behind.
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            drawn.image.save(QString::fromUtf8(out) +
                             (scheme == ColorScheme::dark ? "/footnote-dark.png" : "/footnote-light.png"));
    }
}

TEST_F(SettingsWidgetsTest, DangerButtonIsFaintWhenDisabledPressedOrNot) {
    DangerButton button(QStringLiteral("Delete"));
    EXPECT_EQ(button.height(), 30);
    EXPECT_DOUBLE_EQ(designOpacity(&button), 1.0);
    // setDown() changes the state without emitting pressed(), so the signal a real press would
    // send is emitted by hand.
    button.setDown(true);
    emit button.pressed();
    EXPECT_DOUBLE_EQ(designOpacity(&button), 0.7);
    // Disabling wins over pressing: the result is 0.4, neither 0.7 nor the product 0.28, and the
    // release below does not bring back 1.0.
    button.setEnabled(false);
    EXPECT_DOUBLE_EQ(designOpacity(&button), 0.4);
    button.setDown(false);
    emit button.released();
    EXPECT_DOUBLE_EQ(designOpacity(&button), 0.4);

    // Drawn: the label in the error colour at 0.4 over the canvas.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* disabled = new DangerButton(QStringLiteral("Delete everything"));
        disabled->setEnabled(false);
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(disabled);
        // Just the picture is kept. The temporary Drawn deletes its host at the end of this
        // statement, and with it the holder and the button, so neither pointer may be used
        // afterwards.
        const QImage image = Drawn(holder, scheme).image;
        const Appearance look = toAppearance(scheme);
        const QColor full = over(Palette::danger.resolve(look), Palette::canvas.resolve(look));
        const QColor faint = onCanvas(Palette::danger, look, 0.4);
        bool sawFull = false, sawFaint = false;
        // Smoothed glyph edges mix with the canvas, so the test asks for single pixels: none may
        // reach the full error colour, and at least one must come near the 0.4 blend.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                sawFull = sawFull || near(image.pixelColor(x, y), full, 4);
                sawFaint = sawFaint || near(image.pixelColor(x, y), faint, 8);
            }
        EXPECT_FALSE(sawFull);
        EXPECT_TRUE(sawFaint);
    }
}

TEST_F(SettingsWidgetsTest, AvatarAndInitialsTile) {
    auto account = [](std::optional<std::string> name, std::optional<std::string> email) {
        Account made;
        made.id = "user-1";
        made.name = std::move(name);
        made.email = std::move(email);
        return made;
    };
    struct Case {
        std::optional<Account> account;
        Avatar::Glyph glyph;
        QString initial;
    };
    // A missing name falls back to the email's first letter, in upper case. A name that is present
    // but empty does not: it gives the person symbol, even with an email. The bracket mark is for
    // no account at all.
    const Case cases[] = {
        {account("ada", "x@example.com"), Avatar::Glyph::initial, "A"},
        {account(std::nullopt, "bob@example.com"), Avatar::Glyph::initial, "B"},
        {account("", "bob@example.com"), Avatar::Glyph::personSymbol, ""},
        {account(std::nullopt, std::nullopt), Avatar::Glyph::personSymbol, ""},
        {std::nullopt, Avatar::Glyph::bracketMark, ""},
    };
    for (const auto& c : cases) {
        Avatar avatar(40, c.account);
        EXPECT_EQ(avatar.glyph(), c.glyph);
        EXPECT_EQ(avatar.initial(), c.initial);
        // The mark is half as wide as the avatar, 20 of 40.
        if (c.glyph == Avatar::Glyph::bracketMark) EXPECT_EQ(avatar.glyphWidget()->width(), 20);
    }

    EXPECT_EQ(InitialsTile(QStringLiteral("zoë")).initial(), "Z");
    // This emoji is several code points held together by a joiner. The initial must be the entire
    // visible character; the first QChar alone would be half of a surrogate pair.
    EXPECT_EQ(InitialsTile(QString::fromUtf8("👩‍🚀 crew")).initial(), QString::fromUtf8("👩‍🚀"));
    EXPECT_EQ(InitialsTile(QString()).initial(), "");

    // The disc is the ink tile colour in both looks.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* avatar = new Avatar(40, account("ada", std::nullopt));
        // In a disc 40 across, the point (6, 20) is 14 from the centre: inside the radius of 20,
        // yet away from the letter in the middle.
        const Drawn drawn(avatar, scheme);
        EXPECT_TRUE(near(drawn.at(avatar, QPoint(6, 20)), Palette::solid.resolve(toAppearance(scheme)), 4));
    }
}

TEST_F(SettingsWidgetsTest, LinkRowOpensItsAddressThroughTheOpener) {
    std::vector<QUrl> opened;
    // The opener writes to a local vector, so it is taken out again before the ASSERT below, which
    // leaves the test at once on failure. It also keeps the click from starting a browser.
    setURLOpener([&](const QUrl& url) { opened.push_back(url); });
    LinkRow row(QStringLiteral("Website"), std::nullopt, settingsLinks().website);
    row.click();
    setURLOpener(nullptr);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front().scheme(), "https");
    // The website alone has an address; giving one to any of these three fails here.
    EXPECT_FALSE(settingsLinks().feedback || settingsLinks().privacy || settingsLinks().releaseNotes);
}

}  // namespace
}  // namespace tarnu::test
