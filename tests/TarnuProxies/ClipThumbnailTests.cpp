#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QColor>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tarnu/Proxies/Offer/ClipThumbnail.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// A short H.264 clip made by the ffmpeg program from a lavfi graph.
fs::path makeClip(const fs::path& out, const std::string& graph) {
    std::system(("ffmpeg -v error -y -f lavfi -i '" + graph + "' -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
                 out.string())
                    .c_str());
    return out;
}

TEST(ClipThumbnail, ScalesTurnsAndPicksTheFrameOneSecondIn) {
    test::TemporaryFolder folder;
    const fs::path wide = makeClip(folder.path() / "wide.mov", "testsrc2=size=640x360:rate=24:duration=0.25");
    // The encoder writes no turn; a stream copy does.
    const fs::path turned = folder.path() / "turned.mov";
    std::system(
        ("ffmpeg -v error -y -i " + wide.string() + " -c copy -metadata:s:v:0 rotate=90 " + turned.string()).c_str());
    const fs::path small = makeClip(folder.path() / "small.mov", "testsrc2=size=160x90:rate=24:duration=0.25");
    // Red for its first second, blue after: the picture one second in is blue
    // (one key frame at the start, so the reader decodes its way there).
    const fs::path twoColours = makeClip(folder.path() / "colours.mov",
                                         "color=c=red:size=320x180:rate=24:duration=1[a];"
                                         "color=c=blue:size=320x180:rate=24:duration=1[b];"
                                         "[a][b]concat=n=2:v=1:a=0[out0]");
    // Shorter than a second: its first frame.
    const fs::path shortRed = makeClip(folder.path() / "short.mov", "color=c=red:size=320x180:rate=24:duration=0.5");

    struct Case {
        fs::path clip;
        QSize size;
        QColor colour;  // invalid: not checked
    };
    for (const Case& c :
         {Case{wide, {256, 144}, {}}, Case{turned, {144, 256}, {}}, Case{small, {160, 90}, {}},
          Case{twoColours, {256, 144}, QColor(Qt::blue)}, Case{shortRed, {256, 144}, QColor(Qt::red)}}) {
        const auto image = clipThumbnail(c.clip);
        ASSERT_TRUE(image) << c.clip;
        EXPECT_EQ(image->size(), c.size) << c.clip;
        if (!c.colour.isValid()) continue;
        const QColor centre = image->pixelColor(image->width() / 2, image->height() / 2);
        EXPECT_NEAR(centre.red(), c.colour.red(), 40) << c.clip;
        EXPECT_NEAR(centre.green(), c.colour.green(), 40) << c.clip;
        EXPECT_NEAR(centre.blue(), c.colour.blue(), 40) << c.clip;
    }
}

TEST(ClipThumbnail, GivesNothingForWhatIsNoClipAndOpensNothingElse) {
    // A loopback listener the playlist and the concat list point at.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/clip.ts";

    test::TemporaryFolder folder;
    const fs::path clip = makeClip(folder.path() / "clip.mov", "testsrc2=size=320x180:rate=24:duration=0.25");
    ASSERT_TRUE(clipThumbnail(clip));
    const fs::path hls = folder.path() / "hls.mov";
    std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" << url << "\n#EXT-X-ENDLIST\n";
    const fs::path concat = folder.path() / "concat.mov";
    std::ofstream(concat) << "ffconcat version 1.0\nfile '" << clip.string() << "'\nfile '" << url << "'\n";
    const fs::path text = folder.path() / "notes.mov";
    std::ofstream(text) << "just some words, not a movie\n";
    const fs::path empty = folder.path() / "empty.mov";
    std::ofstream{empty};
    // A link is not followed, even to a real clip.
    const fs::path link = folder.path() / "link.mov";
    fs::create_symlink(clip, link);

    for (const fs::path& file : {hls, concat, text, empty, link, folder.path() / "missing.mov"})
        EXPECT_FALSE(clipThumbnail(file)) << file;
    EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "the stub saw a request";
}

}  // namespace
}  // namespace tarnu
