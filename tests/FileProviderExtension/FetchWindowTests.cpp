/*
 * Checks the pure rules behind ranged requests, with no server or file involved. fetchWindow turns
 * a read into an aligned window, rangeHeader and partialRequestLine put that window into text, and
 * checkRangeHead judges an answer's status and headers against it and the kept version.
 * validatorOf and ifRange supply the version that is compared and sent along. Windows are
 * half-open, while the ranges in headers and log text include their last byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "FileProviderExtension/FetchWindow.h"

namespace tarnu {
namespace {

constexpr std::int64_t hundredMiB = 104'857'600;

// The start rounds down to the alignment, the end rounds up, the window grows to at least 4 MiB,
// and the file's size cuts it. For 10'485'761 + 8'388'608 the end 18'874'369 rounds up to
// 18'878'464; that is already over 4 MiB, so nothing is added.
TEST(FetchWindowTest, WidensAlignsAndCutsAtTheEnd) {
    struct Case {
        std::int64_t location, length, alignment, size;
        std::optional<FetchWindow> expected;
        const char* range;
    };
    // Of the two overflow cases, one overflows when location and length are added, the other when
    // the end is rounded up to 4096. Both yield no window, even where the file's size would have
    // cut the end to something valid.
    const Case cases[] = {
        {5000, 100, 4096, hundredMiB, FetchWindow{4096, 4'198'400}, "bytes=4096-4198399"},
        {0, 65'536, 16'384, hundredMiB, FetchWindow{0, 4'194'304}, "bytes=0-4194303"},
        {10'485'761, 8'388'608, 4096, hundredMiB, FetchWindow{10'485'760, 18'878'464}, "bytes=10485760-18878463"},
        {104'857'590, 10, 4096, hundredMiB, FetchWindow{104'853'504, hundredMiB}, "bytes=104853504-104857599"},
        {0, 1000, 4096, 1000, FetchWindow{0, 1000}, "bytes=0-999"},
        // Alignments below 2 round nothing.
        {5000, 100, 0, hundredMiB, FetchWindow{5000, 5000 + 4'194'304}, "bytes=5000-4199303"},
        {5000, 100, 1, hundredMiB, FetchWindow{5000, 5000 + 4'194'304}, "bytes=5000-4199303"},
        {5000, 100, -8, hundredMiB, FetchWindow{5000, 5000 + 4'194'304}, "bytes=5000-4199303"},
        // A size at or below the aligned start: no request.
        {8192, 10, 4096, 5000, std::nullopt, ""},
        {4096, 10, 4096, 4096, std::nullopt, ""},
        // Numbers that would overflow or are negative.
        {std::numeric_limits<std::int64_t>::max() - 10, 100, 4096, std::numeric_limits<std::int64_t>::max(),
         std::nullopt, ""},
        {0, std::numeric_limits<std::int64_t>::max(), 4096, hundredMiB, std::nullopt, ""},
        {-1, 10, 4096, hundredMiB, std::nullopt, ""},
        {0, -1, 4096, hundredMiB, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto window = fetchWindow(c.location, c.length, c.alignment, c.size);
        EXPECT_EQ(window, c.expected) << c.location << "+" << c.length << " align " << c.alignment;
        // Cases without a window leave the range text empty, and there is nothing to dereference
        // for them.
        if (window) {
            EXPECT_EQ(rangeHeader(*window), c.range);
        }
    }
}

// The line shows the alignment as the caller gave it, 0 included, although 0 rounds nothing: the
// start stays 5000 and the last byte is 5000 + 4'194'304 - 1 = 4199303.
TEST(FetchWindowTest, TheRequestLineKeepsTheGivenAlignment) {
    EXPECT_EQ(partialRequestLine(5000, 100, 4096, *fetchWindow(5000, 100, 4096, hundredMiB)),
              "partial request loc=5000 len=100 align=4096 \u2192 GET 4096-4198399 (4194304 bytes)");
    EXPECT_EQ(partialRequestLine(5000, 100, 0, *fetchWindow(5000, 100, 0, hundredMiB)),
              "partial request loc=5000 len=100 align=0 \u2192 GET 5000-4199303 (4194304 bytes)");
}

// Only the head is judged here, so an answer can be accepted before its body's length is known, as
// with the 200 that announces none. With a kept version, a differing tag or date gives changed
// even where the status alone would be a badResponse, as for a 200 further in. An answer without a
// tag cannot contradict the kept one and is judged by its range.
TEST(FetchWindowTest, AcceptsOnlyTheWindowOfTheKeptVersion) {
    // later ends at 8192 exclusive, so the matching header reads bytes 4096-8191.
    const FetchWindow first{0, 1000}, later{4096, 8192};
    const Validator tagA{"\"a\"", ""}, dated{"", "Mon, 01 Jan 2024 00:00:00 GMT"};
    struct Case {
        const char* what;
        FetchWindow window;
        int status;
        HTTPHeaders headers;
        std::optional<Validator> kept;
        RangeVerdict expected;
    };
    // The lower-case content-range entry pins that header names match regardless of case, and the
    // * total that an unknown file size is no reason to refuse.
    const Case cases[] = {
        {"exact 206", later, 206, {{"Content-Range", "bytes 4096-8191/9000"}}, std::nullopt, RangeVerdict::accept},
        {"206, unknown total",
         later,
         206,
         {{"content-range", "bytes 4096-8191/*"}},
         std::nullopt,
         RangeVerdict::accept},
        {"206 of another range",
         later,
         206,
         {{"Content-Range", "bytes 4096-5000/9000"}},
         std::nullopt,
         RangeVerdict::badResponse},
        {"206 without a range", later, 206, {}, std::nullopt, RangeVerdict::badResponse},
        {"206, garbled range",
         later,
         206,
         {{"Content-Range", "bytes x-8191/9000"}},
         std::nullopt,
         RangeVerdict::badResponse},
        {"200 at the start", first, 200, {{"Content-Length", "1000"}}, std::nullopt, RangeVerdict::accept},
        {"200 at the start, unannounced", first, 200, {}, std::nullopt, RangeVerdict::accept},
        {"200 of the whole larger file",
         first,
         200,
         {{"Content-Length", "5000"}},
         std::nullopt,
         RangeVerdict::badResponse},
        {"200 further in", later, 200, {{"Content-Length", "4096"}}, std::nullopt, RangeVerdict::badResponse},
        {"416", later, 416, {}, std::nullopt, RangeVerdict::badResponse},
        {"404", first, 404, {}, std::nullopt, RangeVerdict::badResponse},
        {"same tag",
         later,
         206,
         {{"ETag", "\"a\""}, {"Content-Range", "bytes 4096-8191/9000"}},
         tagA,
         RangeVerdict::accept},
        {"another tag",
         later,
         206,
         {{"ETag", "\"b\""}, {"Content-Range", "bytes 4096-8191/9000"}},
         tagA,
         RangeVerdict::changed},
        {"another tag, whole", later, 200, {{"ETag", "\"b\""}}, tagA, RangeVerdict::changed},
        {"no tag", later, 206, {{"Content-Range", "bytes 4096-8191/9000"}}, tagA, RangeVerdict::accept},
        {"another date",
         later,
         200,
         {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}},
         dated,
         RangeVerdict::changed},
    };
    for (const auto& c : cases) EXPECT_EQ(checkRangeHead(c.window, c.status, c.headers, c.kept), c.expected) << c.what;
}

// A strong tag takes precedence and leaves the date empty. A weak one, marked W/, is passed over
// for the date, since If-Range needs a strong comparison. With neither header there is no version
// at all.
TEST(FetchWindowTest, AVersionIsAStrongTagOrElseADate) {
    EXPECT_EQ(validatorOf({{"ETag", "\"a\""}, {"Last-Modified", "d"}}), (Validator{"\"a\"", ""}));
    EXPECT_EQ(validatorOf({{"ETag", "W/\"a\""}, {"Last-Modified", "d"}}), (Validator{"", "d"}));
    EXPECT_EQ(validatorOf({}), std::nullopt);
    EXPECT_EQ((Validator{"\"a\"", ""}).ifRange(), "\"a\"");
    EXPECT_EQ((Validator{"", "d"}).ifRange(), "d");
}

}  // namespace
}  // namespace tarnu
