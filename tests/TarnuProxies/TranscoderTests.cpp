/*
 * Checks ClipProbe and ProxyMaker on real video: the ffmpeg program makes small clips, the code
 * under test reads them through a file descriptor, and ffprobe or ffmpeg then judges the proxy
 * that comes out. The clips sit in one folder shared by the tests of a process, so a clip is
 * encoded once and no test may change it. Outputs go to a folder of the test's own. Both programs
 * must be on the PATH; their answers come back as text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Tarnu/Proxies/Transcoder.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "support/TemporaryFolder.h"

// libx265 keeps one small block of its 10-bit encoder's set-up for good;
// that is the library's, not ours, and would fail the whole suite.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// Only standard output is collected. The exit status is dropped and a pipe that can't be opened
// gives an empty string, so callers judge by the text alone.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// Camera-like clips, each made by the ffmpeg program the first time a test
// of this process asks for it: a few frames each, at a constant bit rate so
// the estimated data rate is what the name says.
class Clips {
  public:
    // The file's existence is the cache: a second request for a name returns before any encoding.
    // A name outside the list below makes nothing, and the path returned then has no file.
    fs::path operator[](const std::string& name) {
        const fs::path out = folder_.path() / (name + ".mov");
        if (fs::exists(out)) return out;
        if (name == "big")
            clip(out, "3840x2160", 1.0, "100M",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                 "-f lavfi -i sine=frequency=880:sample_rate=44100:duration=1 -map 0 -map 1 -map 2 -c:a aac -b:a 64k "
                 "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -timecode 01:00:00:00",
                 true);
        else if (name == "slow")
            clip(out, "3840x2160", 0.25, "12M", "", false);
        else if (name == "portrait")
            clip(out, "2160x3840", 0.25, "100M", "", false);
        else if (name == "wide")
            clip(out, "4096x2160", 0.25, "100M", "", false);
        else if (name == "hd")
            clip(out, "1920x1080", 0.25, "100M", "", false);
        else if (name == "twotags")
            clip(out, "3840x2160", 0.25, "100M", "-color_primaries bt709 -color_trc bt709", false);
        else if (name == "norate")
            noRate(out);
        else if (name == "hlg")
            clip(out, "3840x2160", 0.25, "100M",
                 "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc", false);
        return out;
    }

  private:
    // `extra` lands after the video input and before the codec options, so it can carry further
    // inputs with their -map choices as well as output options. "big" uses this to add two sine
    // tracks.
    void clip(const fs::path& out, const std::string& size, double seconds, const std::string& rate,
              const std::string& extra, bool rotate) {
        const fs::path plain = rotate ? fs::path(out.string() + "-plain.mov") : out;
        const std::string duration = std::to_string(seconds);
        // Equal minimum, average and maximum rates with nal-hrd=cbr make the encoder pad its
        // output, so even an easy test picture really takes up the named rate.
        std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=24:duration=" + duration + " " +
                     extra + " -c:v libx264 -preset ultrafast -b:v " + rate + " -minrate " + rate + " -maxrate " +
                     rate + " -bufsize 4M -x264-params nal-hrd=cbr " + plain.string())
                        .c_str());
        // The encoder writes no turn; a stream copy does.
        if (rotate)
            std::system(("ffmpeg -v error -y -i " + plain.string() + " -map 0 -c copy -metadata:s:v:0 rotate=90 " +
                         out.string())
                            .c_str());
    }

    // A clip whose track reports no data rate: FFmpeg's QuickTime reader
    // computes one from the track's duration in its media header, so a 4K
    // clip at a low 12 Mb/s (which alone would need no proxy) is written
    // without an edit list and that duration is set to 0. Its frames keep
    // their own timing and decode as before.
    void noRate(const fs::path& out) {
        const fs::path plain = out.string() + "-plain.mov";
        std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=24:duration=0.25 -c:v libx264 "
                     "-preset ultrafast -b:v 12M -minrate 12M -maxrate 12M -bufsize 4M -x264-params nal-hrd=cbr "
                     "-use_editlist 0 " +
                     plain.string())
                        .c_str());
        // The file is patched in memory as raw bytes; binary mode and the unformatted iterator
        // keep every byte, white space included.
        std::ifstream in(plain, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        // "mdhd", version 0: flags (3), creation and change times, time
        // scale, then the 32-bit duration.
        const auto at = bytes.find("mdhd");
        // A failed ASSERT returns from noRate alone, before `out` is written, so the test then
        // meets a missing clip.
        ASSERT_NE(at, std::string::npos);
        // Version 1 of this box has 64-bit times, which would move the duration away from the
        // offset used below.
        ASSERT_EQ(bytes[at + 4], 0);
        // Counted from the "m" of the name: 4 bytes of name, 4 of version and flags, 4 + 4 of
        // times and 4 of time scale put the duration at 20. Four bytes replace four, so no box
        // size or chunk offset in the file has to change.
        bytes.replace(at + 20, 4, std::string(4, '\0'));
        std::ofstream(out, std::ios::binary) << bytes;
    }

    test::TemporaryFolder folder_;
};

// Built on first use and shared by the whole process, which is what lets tests reuse each other's
// clips.
Clips& clips() {
    static Clips made;
    return made;
}

// ffprobe's key=value lines of a stream selection.
std::map<std::string, std::string> probe(const fs::path& file, const std::string& streams, const std::string& entries) {
    std::map<std::string, std::string> values;
    std::istringstream lines(run("ffprobe -v error -select_streams " + streams + " -show_entries " + entries +
                                 " -of default=noprint_wrappers=1 " + file.string()));
    std::string line;
    // Each line is split at its first "=", so a value may hold more of them. emplace keeps the
    // first value when a key comes twice, and a key ffprobe didn't print is simply absent: at() on
    // it throws and fails the test.
    while (std::getline(lines, line))
        if (auto eq = line.find('='); eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
    return values;
}

// O_CLOEXEC keeps the descriptor out of the ffmpeg and ffprobe processes started while it is open.
UniqueFd openClip(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// The descriptor stays open until ProxyMaker::make has returned. A default stop token has no
// source behind it, so it can never ask for a stop.
std::optional<std::uint64_t> make(const fs::path& clip, const fs::path& out, std::stop_token stop = {}) {
    UniqueFd fd = openClip(clip);
    return ProxyMaker::make(fd.get(), out, stop);
}

TEST(ClipProbe, TellsClipsThatNeedAProxyFromTheRest) {
    struct Case {
        std::string clip;
        ClipProbe::Need need;
    };
    // "big" and "slow" share a frame size and differ in rate, while "hd" has the high rate in a
    // small frame: neither size nor rate is enough alone.
    for (const Case& c : {Case{"big", ClipProbe::Need::needed}, Case{"portrait", ClipProbe::Need::needed},
                          Case{"slow", ClipProbe::Need::notNeeded}, Case{"hd", ClipProbe::Need::notNeeded},
                          // The same low rate, unknown: a proxy is made.
                          Case{"norate", ClipProbe::Need::needed}}) {
        UniqueFd fd = openClip(clips()[c.clip]);
        EXPECT_EQ(ClipProbe::probe(fd.get()), c.need) << c.clip;
    }
}

TEST(ClipProbe, NotMediaIsNotNeededButAReadErrorIsUnreadable) {
    test::TemporaryFolder folder;
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the path is returned.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder.path() / name) << text;
        return folder.path() / name;
    };
    const auto text = write("notes.mov", "just some words, not a movie\n");
    const auto tiny = write("tiny.mov", "");
    // Audio only: a QuickTime file with no picture.
    const fs::path audio = folder.path() / "audio.mov";
    // The .mov ending is what makes ffmpeg write a QuickTime file here.
    std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a aac " + audio.string()).c_str());
    for (const auto& file : {text, tiny, audio}) {
        UniqueFd fd = openClip(file);
        EXPECT_EQ(ClipProbe::probe(fd.get()), ClipProbe::Need::notNeeded) << file;
    }
    // Reading the unmapped start of this process's memory fails with EIO,
    // as a volume whose store went away does.
    UniqueFd failing(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    // The open itself must succeed; otherwise the probe would get an invalid descriptor and the
    // failed read would not be what is tested.
    ASSERT_TRUE(failing);
    EXPECT_EQ(ClipProbe::probe(failing.get()), ClipProbe::Need::unreadable);
}

TEST(ClipProbe, APlaylistNamedMovOpensNoURLAndNoOtherFile) {
    // A loopback listener the playlist and the concat list point at.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Zeroed, so the port is 0 and bind picks a free one; getsockname reads it back for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here the kernel completes connections by itself and queues them, so a client's visit is
    // kept until the accept at the end of the test.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/clip.ts";

    test::TemporaryFolder folder;
    const fs::path hls = folder.path() / "hls.mov";
    std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" << url << "\n#EXT-X-ENDLIST\n";
    const fs::path concat = folder.path() / "concat.mov";
    // The first entry is a clip that does need a proxy. Following the list even that far would
    // therefore show up as `needed`, without any network access.
    std::ofstream(concat) << "ffconcat version 1.0\nfile '" << clips()["big"].string() << "'\nfile '" << url << "'\n";
    for (const auto& file : {hls, concat}) {
        UniqueFd fd = openClip(file);
        EXPECT_EQ(ClipProbe::probe(fd.get()), ClipProbe::Need::notNeeded) << file;
        EXPECT_EQ(make(file, folder.path() / "out.mov"), std::nullopt) << file;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "out.mov"));
    // The socket is non-blocking: with an empty queue accept fails at once instead of waiting, and
    // a queued connection would give a descriptor of 0 or more.
    EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "the stub saw a request";
}

TEST(ProxyMaker, A4KClipBecomesA1080pH264ProxyKeepingTracksTagsAndTurn) {
    test::TemporaryFolder folder;
    const fs::path out = folder.path() / "proxy.mov";
    // The output path is already taken, so the size and stream checks below also show that the old
    // content was replaced.
    std::ofstream(out) << "an older proxy";
    // Below any real progress, so a first report of 0 passes; after that, reports may repeat but
    // not go back.
    double last = -1;
    UniqueFd fd = openClip(clips()["big"]);
    const auto bytes = ProxyMaker::make(fd.get(), out, {}, [&](double done) {
        EXPECT_GE(done, last);
        last = done;
    });
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, fs::file_size(out));
    EXPECT_GT(last, 0.9);

    // Width and height are those of the stored frame. The quarter turn stays a tag beside it, so
    // the frame is still 1920 wide, not 1080.
    const auto video = probe(out, "v:0",
                             "stream=codec_name,profile,width,height,color_primaries,color_transfer,color_space:"
                             "stream_side_data=rotation");
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(video.at("profile"), "High");
    EXPECT_EQ(video.at("width"), "1920");
    EXPECT_EQ(video.at("height"), "1080");
    EXPECT_EQ(video.at("color_primaries"), "bt709");
    EXPECT_EQ(video.at("color_transfer"), "bt709");
    EXPECT_EQ(video.at("color_space"), "bt709");
    EXPECT_EQ(video.at("rotation"), "90");

    // The first of the two audio tracks, as stored.
    const auto audio = run(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate -of csv=p=0 " + out.string());
    // The clip has a 48000 Hz and a 44100 Hz track. Comparing the whole text to one line shows
    // that the second was left out.
    EXPECT_EQ(audio, "aac,48000\n");
    const auto timecode = probe(out, "d:0", "stream_tags=timecode");
    EXPECT_EQ(timecode.at("TAG:timecode"), "01:00:00:00");

    // Key frames at most half a second apart.
    std::istringstream frames(
        run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts_time "
            "-of csv=p=0 " +
            out.string()));
    std::string line;
    // Times start at 0, so a late first key frame would count as a gap too.
    double lastKey = 0, widest = 0, end = 0;
    int count = 0;
    while (std::getline(frames, line)) {
        // "key_frame,pts_time," lines, with blank ones between.
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // stod stops at the comma that may follow the number.
        const double at = std::stod(line.substr(comma + 1));
        end = at;
        ++count;
        if (line.substr(0, comma) == "1") {
            widest = std::max(widest, at - lastKey);
            lastKey = at;
        }
    }
    // The stretch after the last key frame counts as well. With keys at 0 and 0.5 and the last of
    // 24 frames at 23/24, about 0.958, the gaps are 0.5 and 0.458, and the widest just meets the
    // limit.
    widest = std::max(widest, end - lastKey);
    EXPECT_EQ(count, 24);
    EXPECT_LE(widest, 0.5);
}

TEST(ProxyMaker, FramesAndCodecsFollowTheClip) {
    struct Case {
        std::string clip;
        std::optional<std::string> size;  // "WxH", nothing for no proxy
        std::string codec;
        std::string profile;
        bool colourTags;
    };
    // The longer side becomes 1920 and the other follows: 2160 * 1920 / 4096 is 1012.5, which ends
    // as the even 1012. "twotags" lacks the colour matrix, and its proxy is expected to carry no
    // primaries either; "hlg" has all three tags and keeps them.
    const Case cases[] = {
        {"portrait", "1080x1920", "h264", "High", false},
        {"wide", "1920x1012", "h264", "High", false},
        {"twotags", "1920x1080", "h264", "High", false},
        {"hlg", "1920x1080", "hevc", "Main 10", true},
        {"norate", "1920x1080", "h264", "High", false},
        {"hd", std::nullopt, "", "", false},
        {"slow", std::nullopt, "", "", false},
    };
    for (const Case& c : cases) {
        test::TemporaryFolder folder;
        const fs::path out = folder.path() / "proxy.mov";
        if (!c.size) {
            // Ten characters, matched by the size check below: a refused clip must not truncate or
            // remove what is at the output path.
            std::ofstream(out) << "left alone";
            EXPECT_EQ(make(clips()[c.clip], out), std::nullopt) << c.clip;
            EXPECT_EQ(fs::file_size(out), 10u) << c.clip;
            continue;
        }
        ASSERT_TRUE(make(clips()[c.clip], out)) << c.clip;
        const auto video = probe(out, "v:0", "stream=codec_name,profile,width,height,color_primaries,pix_fmt");
        EXPECT_EQ(video.at("width") + "x" + video.at("height"), *c.size) << c.clip;
        EXPECT_EQ(video.at("codec_name"), c.codec) << c.clip;
        EXPECT_EQ(video.at("profile"), c.profile) << c.clip;
        // ffprobe may leave the entry out or print "unknown"; both count as untagged.
        const auto primaries = video.count("color_primaries") ? video.at("color_primaries") : "unknown";
        EXPECT_EQ(primaries != "unknown", c.colourTags) << c.clip << " " << primaries;
        // The output decodes whole.
        EXPECT_EQ(run("ffmpeg -v error -i " + out.string() + " -f null - 2>&1"), "") << c.clip;
    }
}

TEST(ProxyMaker, AStopLeavesNoFile) {
    test::TemporaryFolder folder;
    const fs::path out = folder.path() / "proxy.mov";
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, and the clip is one that needs a proxy, so the
    // exception can't be replaced by an early "no proxy" answer.
    EXPECT_THROW(make(clips()["portrait"], out, stop.get_token()), CancellationError);
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarnu
