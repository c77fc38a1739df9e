/*
 * Pins the catalogue's JSON text byte for byte and the rules for reading it back. Tests build a
 * SyncManifest from fixtures or write a text by hand, pass it through encode or decode, and
 * compare the result with golden strings or expected errors. A second group covers the legacy
 * form, where items are made from entries alone, and a third covers unknown keys, which travel
 * from a stored copy into the next one written. docsGolden and docsManifest give one catalogue as
 * text and as an object, and later tests edit that text by searching for fragments, so the two and
 * the fragments must change together.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/Vault.h"
#include "tests/TarnuCore/Catalog/CatalogFixtures.h"

namespace tarnu {
namespace {

using namespace tarnu::testing;

SyncManifest decodeText(std::string_view text) { return SyncManifest::decode(asBytes(text)); }

// Returns the kind of error that decoding raised. If the text decodes, the failure is recorded
// without stopping the test, and the value returned at the end merely lets the caller go on.
// Exceptions of other types pass through and fail the test in GoogleTest.
CatalogError::Case decodeFailure(std::string_view text) {
    try {
        decodeText(text);
    } catch (const CatalogError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded: " << text;
    return CatalogError::Case::invalidValue;
}

// Keys are in sorted order within each object, items are in order of id, and slashes in paths are
// escaped. Optional keys are left out when they have no value: Docs has neither contentId nor
// parentId. The helper replaced changes the first match it finds, so a fragment searched for must
// first occur at the place meant.
constexpr std::string_view docsGolden =
    R"({"entries":[{"chunkSize":0,"fileId":"00000000-0000-4000-8000-000000000001","path":"Docs\/","plaintextSize":0},)"
    R"({"chunkSize":4194304,"fileId":"00000000-0000-4000-8000-00000000000C","path":"Docs\/a.txt","plaintextSize":5}],)"
    R"("format":2,"items":[{"chunkSize":0,"deleted":false,"device":"D1","deviceName":"Studio Mac","folder":true,)"
    R"("id":"00000000-0000-4000-8000-000000000001","modified":10,"name":"Docs","size":0},)"
    R"({"chunkSize":4194304,"contentId":"00000000-0000-4000-8000-00000000000C","deleted":false,"device":"D1",)"
    R"("deviceName":"Studio Mac","folder":false,"id":"00000000-0000-4000-8000-000000000002","modified":20.5,)"
    R"("name":"a.txt","parentId":"00000000-0000-4000-8000-000000000001","size":5},)"
    R"({"chunkSize":4194304,"contentId":"00000000-0000-4000-8000-00000000000D","deleted":true,"device":"D2",)"
    R"("deviceName":"Lab","folder":false,"id":"00000000-0000-4000-8000-000000000003","modified":700000000.125,)"
    R"("name":"old.txt","parentId":"00000000-0000-4000-8000-000000000001","size":9}],"pruned":30.25})";

SyncManifest docsManifest() {
    // The times used here, such as 20.5 and 700000000.125, are exact in binary, so their decimal
    // text is short and does not depend on rounding.
    auto deleted = fileItem(3, "old.txt", id(1), id(0xD), 9, 700000000.125);
    deleted.deleted = true;
    deleted.device = "D2";
    deleted.deviceName = "Lab";
    auto manifest =
        manifestOf({folderItem(1, "Docs", std::nullopt, 10), fileItem(2, "a.txt", id(1), id(0xC), 5, 20.5), deleted});
    manifest.pruned = catalogTime(30.25);
    return manifest;
}

TEST(CatalogFormat, GoldenDocumentsEncodeAndDecodeExactly) {
    // Both lists are written even when they are empty, while pruned is left out when it is not
    // set.
    EXPECT_EQ(textOf(SyncManifest{}.encode()), R"({"entries":[],"format":2,"items":[]})");
    EXPECT_EQ(decodeText(R"({"entries":[],"format":2,"items":[]})"), SyncManifest{});

    // A live folder Docs holding a.txt gives two entries, folder first with a
    // trailing slash; the deleted old.txt is an item but no entry.
    EXPECT_EQ(textOf(docsManifest().encode()), docsGolden);
    EXPECT_EQ(decodeText(docsGolden), docsManifest());
}

TEST(CatalogFormat, EveryOptionalFieldWritesSortedAndReadsBack) {
    // The parent id(1) is not in this manifest, so the entry's path is the bare name although
    // parentId is still written. In the name, the quotes and the line feed must be escaped while
    // the accented letter stays as raw UTF-8.
    SyncItem item = fileItem(0x10, "x \"q\" \xC3\xA9\n", id(1), id(0xA1), 7, 0.1);
    item.chunkSize = 1048576;
    item.device = "D3";
    item.deviceName = "Air";
    item.by = "person-1";
    // Four bytes show the padding of the Base64 text: 0, 1, 2 give AAEC and the remaining 3 gives
    // Aw==.
    item.fileKey = Bytes{0, 1, 2, 3};
    item.setContentKey({KeyScope::drive, 2});
    // Filled by position, and the two times have the same type: saved is -100 and replaced is
    // -1.5. Swapping them would still compile, and the golden text is what would catch it.
    SyncVersion version{id(0xA0), 7,      1048576, catalogTime(-100),    catalogTime(-1.5),
                        "D4",     "Mini", 3,       KeyScope::restricted, "person-2"};
    item.history = {version};
    item.rechunked = {{id(0x9F), catalogTime(5), true}};
    auto manifest = manifestOf({item});
    // Whole numbers of seconds are written without a fraction, as in -100 and 5, while 0.1 stays
    // 0.1.
    constexpr std::string_view golden =
        R"({"entries":[{"chunkSize":1048576,"fileId":"00000000-0000-4000-8000-0000000000A1","path":"x \"q\" é\n",)"
        R"("plaintextSize":7}],"format":2,"items":[{"by":"person-1","chunkSize":1048576,)"
        R"("contentId":"00000000-0000-4000-8000-0000000000A1","deleted":false,"device":"D3","deviceName":"Air",)"
        R"("fileKey":"AAECAw==","folder":false,"history":[{"by":"person-2","chunkSize":1048576,)"
        R"("contentId":"00000000-0000-4000-8000-0000000000A0","device":"D4","deviceName":"Mini",)"
        R"("keyScope":"restricted","keyVersion":3,"replaced":-1.5,"saved":-100,"size":7}],)"
        R"("id":"00000000-0000-4000-8000-000000000010","keyScope":"drive","keyVersion":2,"modified":0.1,)"
        R"("name":"x \"q\" é\n","parentId":"00000000-0000-4000-8000-000000000001",)"
        R"("rechunked":[{"contentId":"00000000-0000-4000-8000-00000000009F","keep":true,"replaced":5}],"size":7}]})";
    EXPECT_EQ(textOf(manifest.encode()), golden);
    // The golden text alone would not show a field that is written but ignored on reading, so the
    // decoded manifest is compared as well.
    EXPECT_EQ(SyncManifest::decode(manifest.encode()), manifest);
}

TEST(CatalogFormat, EntriesComeInTextOrderOfComposedPaths) {
    // Decomposed "e" + U+0301 would come before "f" byte for byte; its
    // composed form U+00E9 comes after it.
    auto manifest = manifestOf({fileItem(1, "e\xCC\x81", std::nullopt, id(0xA)),
                                fileItem(2, "f", std::nullopt, id(0xB)), fileItem(3, "F", std::nullopt, id(0xC))});
    // The text is parsed by the general parser rather than by SyncManifest::decode, because the
    // entries list is to be seen in the order it was written.
    auto document = nlohmann::json::parse(textOf(manifest.encode()));
    std::vector<std::string> paths;
    for (auto& entry : document["entries"]) paths.push_back(entry["path"]);
    // F is byte 0x46, f is 0x66 and the composed letter starts with 0xC3, which gives this order.
    // Composition affects the sorting only: the path itself is written with the decomposed bytes
    // it came with.
    EXPECT_EQ(paths, (std::vector<std::string>{"F", "f", "e\xCC\x81"}));
}

TEST(CatalogFormat, TimesRoundTripBitForBit) {
    // The values include fractions that binary cannot hold exactly, a number above 2^53 and
    // 5e-324, the smallest positive double. A writer that printed a fixed number of digits would
    // lose some of them.
    for (double seconds : {0.1, 1.0 / 3.0, -978307200.0, 1e-7, 723456789.123456789, -0.5, 1e17, 5e-324}) {
        auto manifest = manifestOf({fileItem(1, "f", std::nullopt, id(2), 1, seconds)});
        auto back = SyncManifest::decode(manifest.encode());
        // Compares with EXPECT_EQ rather than a tolerant check, since a time that drifts by one
        // bit on each round trip would look like a changed item.
        EXPECT_EQ(secondsSince2001(back.items.at(id(1)).modified), seconds) << textOf(manifest.encode());
    }
}

// Another computer's stamps of the years 1600 and 3000: the catalogue reads
// every item and keeps the numbers as stored, and this computer's clock shows
// them at its nearest ends instead of wrapping them into other dates.
TEST(CatalogFormat, TimesTheClockCannotHoldReadAndShowAtItsEnds) {
    using std::chrono::seconds;
    // Unix seconds minus the offset of 978,307,200 give seconds since 2001, so the year 1600
    // becomes -12,654,403,200 and the year 3000 becomes 31,525,372,800.
    constexpr double year1600 = -11'676'096'000.0 - CatalogClock::referenceOffset;
    constexpr double year3000 = 32'503'680'000.0 - CatalogClock::referenceOffset;
    auto text = textOf(manifestOf({fileItem(1, "old", std::nullopt, id(4), 1, year1600),
                                   fileItem(2, "new", std::nullopt, id(5), 1, year3000),
                                   fileItem(3, "now", std::nullopt, id(6), 1, 700'000'000)})
                           .encode());
    auto read = decodeText(text);
    ASSERT_EQ(read.items.size(), 3u);
    EXPECT_EQ(secondsSince2001(read.items.at(id(1)).modified), year1600);
    // A signed 64-bit count of nanoseconds reaches about 9,223,372,036.85 seconds either side of
    // 1970, so this is the last whole second that fits. The year 1600 lies at -11,676,096,000 and
    // is beyond it.
    EXPECT_EQ(CatalogClock::toSys(read.items.at(id(1)).modified),
              std::chrono::system_clock::time_point(seconds(-9'223'372'036)));
    EXPECT_EQ(CatalogClock::toSys(read.items.at(id(2)).modified),
              std::chrono::system_clock::time_point(seconds(9'223'372'036)));
    // A time within the range is only shifted, here to 1,678,307,200 Unix seconds.
    EXPECT_EQ(CatalogClock::toSys(read.items.at(id(3)).modified),
              std::chrono::system_clock::time_point(seconds(978'307'200 + 700'000'000)));
}

TEST(CatalogFormat, WriterRefusesWhatCannotBeReadBack) {
    // JSON has no way to write NaN, so encode must throw instead of producing a document that
    // decode would refuse.
    auto notFinite = manifestOf({fileItem(1, "f", std::nullopt, id(2), 1, NAN)});
    EXPECT_THROW(notFinite.encode(), CatalogError);
    // A file name that is not UTF-8 (possible on Linux) would make the whole
    // catalogue unreadable for every computer.
    auto badText = manifestOf({fileItem(1, "bad\xFF", std::nullopt, id(2), 1)});
    try {
        badText.encode();
        ADD_FAILURE() << "encoded";
    } catch (const CatalogError& error) {
        // What the writer refuses is an invalidValue, whereas broken text met on reading is
        // reported as dataCorrupted.
        EXPECT_EQ(error.kind(), CatalogError::Case::invalidValue);
    }
}

TEST(CatalogFormat, ReadingRules) {
    // The name goes between the quotes as it stands, so a caller can pass JSON escapes: the C++
    // text "a\\/b" reaches the document as a\/b. Doubled braces are fmt's way of writing a single
    // one.
    constexpr auto item = [](unsigned n, double modified, std::string_view name) {
        return fmt::format(R"({{"chunkSize":0,"deleted":false,"device":"D","deviceName":"M","folder":true,)"
                           R"("id":"{}","modified":{},"name":"{}","size":0}})",
                           id(n).uppercased(), modified, name);
    };
    // One id twice: the later modified wins in either order; a tie keeps the first.
    for (auto& [first, second, winner] : std::vector<std::tuple<double, double, std::string>>{
             {10, 20, "second"}, {20, 10, "first"}, {15, 15, "first"}}) {
        auto text = R"({"entries":[],"items":[)" + item(1, first, "first") + "," + item(1, second, "second") + "]}";
        EXPECT_EQ(decodeText(text).items.at(id(1)).name, winner);
    }
    // Empty items with entries is an empty catalogue; format is not looked at;
    // "/" is read escaped or not.
    auto entries =
        R"({"entries":[{"chunkSize":1,"fileId":"00000000-0000-4000-8000-000000000001","path":"a/b","plaintextSize":2}],)";
    // It is the presence of the items key that counts. Here the entry a/b gives nothing, while a
    // document without that key is converted from its entries, as the legacy tests below show.
    EXPECT_EQ(decodeText(std::string(entries) + R"("items":[]})"), SyncManifest{});
    auto withSlash = std::string(R"({"entries":[],"format":7,"items":[)") + item(1, 1, "a/b") + "]}";
    auto withEscape = std::string(R"({"entries":[],"format":2,"items":[)") + item(1, 1, "a\\/b") + "]}";
    // The two documents also differ in format, 7 against 2, so equality covers the number as well
    // as the escape.
    EXPECT_EQ(decodeText(withSlash), decodeText(withEscape));
    EXPECT_EQ(decodeText(withSlash).items.at(id(1)).name, "a/b");
}

TEST(CatalogFormat, MalformedDocumentsFailWhole) {
    using C = CatalogError::Case;
    // A complete item, put before a broken one in the last text below, so that a reader which kept
    // the good part would be noticed.
    auto good = R"({"chunkSize":0,"deleted":false,"device":"D","deviceName":"M","folder":true,)"
                R"("id":"00000000-0000-4000-8000-000000000001","modified":1,"name":"n","size":0})";
    // Each text is valid up to one fault. The value of format is ignored when it is an integer, as
    // the 7 above shows, but its type is still checked: "2" and 2.5 are both refused.
    for (std::string text : {
             std::string("not json"),
             std::string("[]"),
             std::string(R"({"items":[]})"),  // entries missing, items present
             std::string(R"({"entries":null,"items":[]})"),
             std::string(R"({"entries":[{"chunkSize":1,"fileId":"x","path":"p","plaintextSize":1}],"items":[]})"),
             std::string(R"({"entries":[{"chunkSize":1,"path":"p","plaintextSize":1}],"items":[]})"),
             std::string(R"({"entries":[],"format":"2","items":[]})"),
             std::string(R"({"entries":[],"format":2.5,"items":[]})"),
             std::string(R"({"entries":[],"items":[],"pruned":"yesterday"})"),
             std::string(R"({"entries":[],"items":{}})"),
             std::string(R"({"entries":[],"items":[)") + good + R"(,{"id":"00000000-0000-4000-8000-000000000002"}]})",
         })
        EXPECT_EQ(decodeFailure(text), C::dataCorrupted) << text;
}

// The document is read in one pass without a tree; what it gives must be
// what reading a tree gives, down to which fault a broken one reports.
TEST(CatalogFormat, ReadingWithoutATreeGivesWhatATreeGives) {
    using C = CatalogError::Case;
    // The name is passed with its own quotes, so a test can give null, escapes or broken UTF-8.
    // The extra members follow size:0, so a key repeated there comes last and is the one that
    // counts.
    constexpr auto item = [](std::string_view name, std::string_view more = "") {
        return fmt::format(R"({{"chunkSize":0,"deleted":false,"device":"D","deviceName":"M","folder":true,)"
                           R"("id":"00000000-0000-4000-8000-000000000001","modified":1,"name":{},"size":0{}}})",
                           name, more);
    };
    auto document = [](std::string items) { return R"({"entries":[],"items":[)" + items + "]}"; };
    auto plain = decodeText(document(item(R"("a")")));
    // Texts, escapes and numbers come out as the general parser gives them;
    // the last of repeated keys counts, and a repeated list drops the faults
    // of the one before.
    EXPECT_EQ(decodeText(document(item(R"("\u00e9\ud83d\ude00\/\t\"")"))).items.at(id(1)).name,
              "\xC3\xA9\xF0\x9F\x98\x80/\t\"");
    // The key size occurs three times here, as 0, 5 and 7, and the last one is taken.
    EXPECT_EQ(decodeText(document(item(R"("a")", R"(,"size":5,"size":7)"))).items.at(id(1)).size, 7u);
    EXPECT_EQ(secondsSince2001(decodeText(document(item(R"("a")", R"(,"modified":5e-324)"))).items.at(id(1)).modified),
              5e-324);
    // A history holding the number 1 would be a fault by itself; the empty list after it must
    // clear that fault too.
    EXPECT_EQ(decodeText(document(item(R"("a")", R"(,"history":[1],"history":[])"))), plain);
    // A byte order mark before the document, and anything after a NUL that
    // ends it, as the general parser reads them.
    EXPECT_EQ(decodeText("\xEF\xBB\xBF" + document(item(R"("a")"))), plain);
    // The length is given because a C string would end at the leading NUL and append nothing.
    EXPECT_EQ(decodeText(document(item(R"("a")")) + std::string("\0junk", 5)), plain);

    // The detail is the start of the expected message, not all of it, because "not JSON: " is
    // followed by further text.
    struct Case {
        std::string text;
        C kind;
        std::string detail;
    };
    // The large numbers lie one step past a 64-bit limit: 18446744073709551616 is 2^64,
    // 9223372036854775808 is 2^63 and fits an unsigned but not a signed value, and
    // -9223372036854775809 is one below the signed minimum. The values -0 and 1.0 are refused for
    // how they are written, although they equal whole numbers.
    const Case cases[] = {
        {document(item(R"("a")", R"(,"size":-0)")), C::dataCorrupted, "size is not an unsigned integer"},
        {document(item(R"("a")", R"(,"size":1.0)")), C::dataCorrupted, "size is not an unsigned integer"},
        {document(item(R"("a")", R"(,"size":18446744073709551616)")), C::dataCorrupted,
         "size is not an unsigned integer"},
        {document(item(R"("a")", R"(,"chunkSize":9223372036854775808)")), C::dataCorrupted,
         "chunkSize is out of range"},
        {document(item(R"("a")", R"(,"keyVersion":-9223372036854775809)")), C::dataCorrupted,
         "keyVersion is not an integer"},
        {document(item(R"("a")", R"(,"name":null)")), C::dataCorrupted, "missing key name"},
        {document(item(R"("a")", R"(,"history":[{"contentId":"x"},1])")), C::dataCorrupted, "contentId is not a UUID"},
        // The first faulty item counts, of either kind.
        {document(item(R"("a")", R"(,"keyScope":"Team")") + ",1"), C::unknownKeyScope, "Team"},
        {document("1," + item(R"("a")", R"(,"keyScope":"Team")")), C::dataCorrupted, "an item is not an object"},
        // A text that is not JSON anywhere comes before any other fault.
        {document(item(R"("a")", R"(,"keyScope":"Team")")) + ",", C::dataCorrupted, "not JSON: "},
        {document(item(R"("\ud800")")), C::dataCorrupted, "not JSON: "},
        {document(item("\"\xC0\xAF\"")), C::dataCorrupted, "not JSON: "},
        // The document's keys are checked in one order, whatever their order in the text.
        {R"({"items":[1],"pruned":"x","entries":[{}],"format":"2"})", C::dataCorrupted, "format is not an integer"},
        {R"({"items":[1],"pruned":"x","entries":[{}]})", C::dataCorrupted, "an entry lacks chunkSize"},
        {R"({"items":[1],"pruned":"x","entries":[1]})", C::dataCorrupted, "an entry is not an object"},
        {R"({"items":[1],"pruned":"x","entries":[]})", C::dataCorrupted, "pruned is not a time"},
        {R"({"entries":[],"items":[],"items":[1]})", C::dataCorrupted, "an item is not an object"},
    };
    for (auto& [text, kind, detail] : cases) {
        try {
            decodeText(text);
            ADD_FAILURE() << "decoded: " << text;
        } catch (const CatalogError& error) {
            EXPECT_EQ(error.kind(), kind) << text;
            // Cuts the message to the length of the expected text first; substr accepts a message
            // that is shorter than that, and the comparison then fails normally.
            EXPECT_EQ(error.detail().substr(0, detail.size()), detail) << text;
        }
    }
}

// ---- Legacy form ----

const UUID photos = *UUID::parse("44B234A0-E260-5776-82A4-969E97B00607");
const UUID photos2020 = *UUID::parse("7D8A5006-EF91-5730-9F9D-9F87C222F99B");
// Starts with 0000000F, below both derived folder ids, so the file is the first item in the golden
// text although its path is the last entry.
const UUID fileF = *UUID::parse("0000000F-0000-4000-8000-000000000000");
const UUID folderG = *UUID::parse("00000006-0000-4000-8000-000000000000");

// The path is inserted without escaping, so it must not hold quotes, backslashes or control
// characters. Plain slashes are fine, since decode reads them escaped or not.
std::string legacyEntry(const UUID& fileId, std::string_view path, std::uint64_t size = 100,
                        std::int64_t chunkSize = 4194304) {
    return fmt::format(R"({{"chunkSize":{},"fileId":"{}","path":"{}","plaintextSize":{}}})", chunkSize,
                       fileId.uppercased(), path, size);
}

TEST(CatalogFormat, LegacyCatalogueConvertsWithDerivedFolderIds) {
    // The folder ids are pinned here: every computer must derive the same ones.
    EXPECT_EQ(UUID::derived(std::string(legacyFolderLabel) + "Photos"), photos);
    // The id comes from the whole path and not from the name 2020 alone, so folders of the same
    // name in different places get different ids.
    EXPECT_EQ(UUID::derived(std::string(legacyFolderLabel) + "Photos/2020"), photos2020);

    // With no items key the document is read as legacy. Its pruned value must not be carried over,
    // which is checked below.
    auto legacy = R"({"entries":[)" + legacyEntry(fileF, "Photos/2020/a.jpg") + R"(],"format":1,"pruned":99})";
    auto manifest = decodeText(legacy);
    // One entry gives three items: the file and the two folders named in its path.
    ASSERT_EQ(manifest.items.size(), 3u);
    EXPECT_FALSE(manifest.pruned);
    auto& top = manifest.items.at(photos);
    EXPECT_EQ(top.name, "Photos");
    EXPECT_TRUE(top.folder);
    EXPECT_FALSE(top.parentId);
    EXPECT_EQ(manifest.items.at(photos2020).parentId, photos);
    auto& file = manifest.items.at(fileF);
    // A legacy entry has a single id, which serves both as the item's id and as its contentId.
    EXPECT_EQ(file.contentId, fileF);
    EXPECT_EQ(file.parentId, photos2020);
    EXPECT_EQ(file.size, 100u);
    EXPECT_EQ(file.chunkSize, 4194304);
    EXPECT_TRUE(file.isLegacy());
    // Legacy entries carry no time, so the items get the Unix epoch, written as -978307200 seconds
    // since 2001 in the golden text.
    EXPECT_EQ(CatalogClock::toSys(file.modified), std::chrono::system_clock::time_point{});

    constexpr std::string_view golden =
        R"({"entries":[{"chunkSize":0,"fileId":"44B234A0-E260-5776-82A4-969E97B00607","path":"Photos\/",)"
        R"("plaintextSize":0},{"chunkSize":0,"fileId":"7D8A5006-EF91-5730-9F9D-9F87C222F99B","path":"Photos\/2020\/",)"
        R"("plaintextSize":0},{"chunkSize":4194304,"fileId":"0000000F-0000-4000-8000-000000000000",)"
        R"("path":"Photos\/2020\/a.jpg","plaintextSize":100}],"format":2,"items":[{"chunkSize":4194304,)"
        R"("contentId":"0000000F-0000-4000-8000-000000000000","deleted":false,"device":"","deviceName":"",)"
        R"("folder":false,"id":"0000000F-0000-4000-8000-000000000000","modified":-978307200,"name":"a.jpg",)"
        R"("parentId":"7D8A5006-EF91-5730-9F9D-9F87C222F99B","size":100},{"chunkSize":0,"deleted":false,"device":"",)"
        R"("deviceName":"","folder":true,"id":"44B234A0-E260-5776-82A4-969E97B00607","modified":-978307200,)"
        R"("name":"Photos","size":0},{"chunkSize":0,"deleted":false,"device":"","deviceName":"","folder":true,)"
        R"("id":"7D8A5006-EF91-5730-9F9D-9F87C222F99B","modified":-978307200,"name":"2020",)"
        R"("parentId":"44B234A0-E260-5776-82A4-969E97B00607","size":0}]})";
    EXPECT_EQ(textOf(manifest.encode()), golden);
    // The converted document now has an items key, so this second reading takes the items as they
    // stand, with no conversion, and must give the same manifest.
    EXPECT_EQ(decodeText(golden), manifest);
}

TEST(CatalogFormat, LegacyFolderEntriesAndRepeats) {
    // A folder entry's own id wins over the derived one, whichever comes first.
    auto file = legacyEntry(fileF, "Photos/2020/a.jpg");
    auto folder = legacyEntry(folderG, "Photos/", 0, 0);
    // Runs both orders, because a reader that made folders while going through the entries could
    // already have created the derived Photos when its own entry arrives.
    for (auto text : {R"({"entries":[)" + file + "," + folder + "]}", R"({"entries":[)" + folder + "," + file + "]}"}) {
        auto manifest = decodeText(text);
        EXPECT_EQ(manifest.items.size(), 3u);
        EXPECT_EQ(manifest.items.at(folderG).name, "Photos");
        // The subfolder has no entry, so it keeps the id derived from its path, but its parent
        // must be the id given for Photos. A parent that still pointed to the derived id would
        // leave the subfolder without a parent in the catalogue.
        EXPECT_EQ(manifest.items.at(photos2020).parentId, folderG);
        EXPECT_FALSE(manifest.items.count(photos));
    }
    // A path without a slash is at the top; a repeated fileId keeps the later entry.
    auto manifest = decodeText(R"({"entries":[)" + legacyEntry(fileF, "first.txt") + "," +
                               legacyEntry(fileF, "second.txt", 7) + "]}");
    // Position decides here, unlike for items, where the later modified time wins: legacy entries
    // have no time to compare.
    ASSERT_EQ(manifest.items.size(), 1u);
    EXPECT_EQ(manifest.items.at(fileF).name, "second.txt");
    EXPECT_EQ(manifest.items.at(fileF).size, 7u);
    EXPECT_FALSE(manifest.items.at(fileF).parentId);
}

TEST(CatalogFormat, DeepLegacyPathDoesNotExhaustTheStack) {
    std::string path;
    // A conversion that called itself once for each folder would go 8000 calls deep. The expected
    // 8001 items are these folders and the file f.
    for (int i = 0; i < 8000; ++i) path += "d/";
    path += "f";
    auto manifest = decodeText(R"({"entries":[)" + legacyEntry(fileF, path) + "]}");
    EXPECT_EQ(manifest.items.size(), 8001u);
}

// A tree thousands of folders deep from another computer: every item stays,
// but "entries" lists only paths that fit PATH_MAX, so the written catalogue
// grows with the number of items, not with the square of the depth.
TEST(CatalogFormat, EntriesLeaveOutPathsLongerThanPathMax) {
    SyncManifest manifest;
    std::optional<UUID> parent;
    // The names through folder99 take 9 * 8 + 90 * 9 = 882 bytes with their slashes, and each
    // level after that adds 10. About 420 levels therefore fit into 4096 bytes, which the lower
    // bound of 300 entries below allows for.
    for (unsigned level = 1; level <= 4000; ++level) {
        auto folder = folderItem(level, "folder" + std::to_string(level), parent);
        manifest.items.emplace(folder.id, folder);
        parent = folder.id;
    }
    auto bytes = manifest.encode();
    // Writing each folder's full path would take roughly 10 * 4000 * 4000 / 2 = 80 million bytes
    // for the paths alone, so this limit tells linear growth from quadratic.
    EXPECT_LT(bytes.size(), 4'000'000u);
    auto read = SyncManifest::decode(bytes);
    // Leaving a path out of entries must cost nothing on reading, because the items alone carry
    // the tree.
    EXPECT_EQ(read.items, manifest.items);
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end());
    std::size_t longest = 0;
    for (const auto& entry : document["entries"])
        longest = std::max(longest, entry.at("path").get<std::string>().size());
    EXPECT_LE(longest, 4097u) << "a folder's path and its slash";
    EXPECT_GT(document["entries"].size(), 300u);
    // Makes sure that paths really were left out, or the length check above would prove little.
    EXPECT_LT(document["entries"].size(), 4000u);
}

// ---- Keys this writer does not know ----

std::string replaced(std::string text, std::string_view what, std::string_view with) {
    // Changes the first match only. When the fragment is absent the expectation fails, and
    // std::string::replace then throws for the position npos, which ends the test instead of
    // comparing unchanged text.
    auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return text.replace(at, what.size(), with);
}

// Entries call this id fileId, so the fragment occurs in the items list alone. A key colour
// inserted before it sits in sorted order, between chunkSize and contentId.
constexpr std::string_view item2Content = R"("contentId":"00000000-0000-4000-8000-00000000000C","deleted")";
// Begins with the comma before the item, so that removing it leaves a valid list.
constexpr std::string_view item3 =
    R"(,{"chunkSize":4194304,"contentId":"00000000-0000-4000-8000-00000000000D","deleted":true,"device":"D2",)"
    R"("deviceName":"Lab","folder":false,"id":"00000000-0000-4000-8000-000000000003","modified":700000000.125,)"
    R"("name":"old.txt","parentId":"00000000-0000-4000-8000-000000000001","size":9})";

TEST(CatalogFormat, UnknownKeysSurviveARoundTrip) {
    // A stored copy written by a newer program, with a document key and an
    // item key this writer does not know.
    auto previous =
        replaced(std::string(docsGolden), R"("format")", R"("extra":{"list":[1,2.5,"a\/b",null]},"format")");
    // The new keys stand at their sorted places, extra between entries and format, and colour
    // before contentId. The text is therefore already in the form the writer gives, and the result
    // can be compared with it unchanged.
    previous = replaced(previous, item2Content, std::string(R"("colour":"red",)") + std::string(item2Content));
    auto manifest = decodeText(previous);
    // Unknown keys take no part in what decode returns, so a manifest read from the newer text
    // equals the plain one.
    EXPECT_EQ(manifest, docsManifest());
    EXPECT_EQ(textOf(manifest.encodeKeepingUnknownFieldsOf(asBytes(previous))), previous);
    // Without a previous copy, or with one that does not read, the plain document.
    for (std::string_view unreadable : {"not json", "[1]", ""})
        EXPECT_EQ(manifest.encodeKeepingUnknownFieldsOf(asBytes(unreadable)), manifest.encode()) << unreadable;
    EXPECT_EQ(manifest.encodeKeepingUnknownFieldsOf(std::nullopt), manifest.encode());
}

TEST(CatalogFormat, KnownKeysLeftOutAndGoneItemsDoNotComeBack) {
    auto previous =
        replaced(std::string(docsGolden), item2Content, std::string(R"("colour":"red",)") + std::string(item2Content));
    // Taken before the next edits, so it holds colour as its only addition and can serve as the
    // base of the expected text.
    auto current = previous;
    // In the stored copy item 2 was under a drive key and kept a history;
    // item 3 had a key of its own and is gone now.
    previous = replaced(previous, R"("modified":20.5)", R"("history":[{"x":1}],"keyScope":"drive","modified":20.5)");
    previous = replaced(previous, R"("size":9})", R"("size":9,"zz":1})");
    auto manifest = docsManifest();
    manifest.items.erase(id(3));
    // The keys history and keyScope are known to the writer, so their absence from the manifest is
    // a decision and must stand. The unknown colour stays with item 2, and zz disappears together
    // with item 3.
    EXPECT_EQ(textOf(manifest.encodeKeepingUnknownFieldsOf(asBytes(previous))), replaced(current, item3, ""));
}

// What a tree of the stored copy would give: the last of repeated keys, the
// first listing of an id, and item keys only when every listed item is an object.
TEST(CatalogFormat, UnknownKeysAreTheOnesATreeOfThePreviousCopyHolds) {
    const std::string golden(docsGolden);
    // Matches the Docs item and not its entry, where chunkSize is followed by fileId.
    constexpr std::string_view item1Start = R"("chunkSize":0,"deleted")";
    constexpr std::string_view item1End = R"("name":"Docs","size":0})";
    // Includes the bracket that closes the items list, so a replacement can append further
    // listings.
    constexpr std::string_view lastItem = R"("size":9}])";
    constexpr std::string_view item1Again =
        R"(,{"id":"00000000-0000-4000-8000-000000000001","chunkSize":0,"deleted":false,"device":"D1",)"
        R"("deviceName":"Studio Mac","folder":true,"modified":10,"name":"Docs","size":0})";
    // Holds no more than an id and a key. Item 2 was already listed without colour, so blue must
    // not appear in the result.
    constexpr std::string_view item2Again = R"(,{"id":"00000000-0000-4000-8000-000000000002","colour":"blue"})";
    auto withColour = [&](std::string text) {
        return replaced(text, item1Start, R"("chunkSize":0,"colour":"red","deleted")");
    };
    struct Case {
        const char* what;
        std::string previous, expected;
    };
    // In the backslash row, a scanner that took the last backslash and the quote for an escaped
    // quote would run past the end of the name and miss zz. In the last row the second list gives
    // item 1 only x, so the colour from the first list is gone and x is written after size.
    const Case cases[] = {
        {"document keys before and after the known ones; the last repeat counts",
         replaced(replaced(golden, R"({"entries")", R"({"aa":1,"aa":{"b":[2]},"entries")"), R"("pruned":30.25})",
                  R"("pruned":30.25,"zz":[{}]})"),
         replaced(replaced(golden, R"({"entries")", R"({"aa":{"b":[2]},"entries")"), R"("pruned":30.25})",
                  R"("pruned":30.25,"zz":[{}]})")},
        {"the first listing of an id holds its keys",
         replaced(withColour(golden), lastItem,
                  std::string(R"("size":9})") + std::string(item1Again) + std::string(item2Again) + "]"),
         withColour(golden)},
        {"an element of items that is no object drops every item's keys",
         replaced(replaced(withColour(golden), lastItem, R"("size":9},1])"), R"("format")", R"("extra":1,"format")"),
         replaced(golden, R"("format")", R"("extra":1,"format")")},
        {"an escaped key, and a document key named like an item's",
         replaced(replaced(golden, item2Content, std::string(R"("\u0063olour":"red",)") + std::string(item2Content)),
                  R"("pruned")", R"("name":1,"pruned")"),
         replaced(replaced(golden, item2Content, std::string(R"("colour":"red",)") + std::string(item2Content)),
                  R"("pruned")", R"("name":1,"pruned")")},
        {"a key after a text that ends in an escaped backslash",
         replaced(golden, item1End, R"("name":"D\\","size":0,"zz":1})"),
         replaced(golden, item1End, R"("name":"Docs","size":0,"zz":1})")},
        {"a repeated items list replaces the earlier one",
         replaced(withColour(golden), R"("pruned":30.25})",
                  R"("pruned":30.25,"items":[{"id":"00000000-0000-4000-8000-000000000001","x":1}]})"),
         replaced(golden, item1End, R"("name":"Docs","size":0,"x":1})")},
    };
    auto manifest = docsManifest();
    for (auto& [what, previous, expected] : cases)
        EXPECT_EQ(textOf(manifest.encodeKeepingUnknownFieldsOf(asBytes(previous))), expected) << what;
}

// The application reads the unknown keys with the catalogue and seals with
// them later: the same bytes as reading them from the stored copy again.
TEST(CatalogFormat, UnknownKeysReadWithTheCatalogueSealAsTheStoredCopyGives) {
    const std::string golden(docsGolden);
    // The member must end with its own comma, since it is placed directly before an existing key.
    auto withKey = [](std::string text, std::string_view before, std::string_view member) {
        return replaced(std::move(text), before, std::string(member) + std::string(before));
    };
    // Unknown keys at every level a stored copy may hold them: the document's
    // (before, between and after known ones, nested, escaped), items', and in
    // records whose keys are not kept (entries, kept versions).
    auto levels = withKey(golden, R"("entries")", R"("\u0061a":{"b":[1,-0,2.5e3,"x\/y",{"items":[{"id":"z"}]}]},)");
    levels = withKey(levels, R"("items")", R"("h":null,)");
    levels = replaced(levels, R"("pruned":30.25})", R"("pruned":30.25,"zz":true})");
    levels = withKey(levels, R"("chunkSize":0,"deleted")", R"("aa":[{"id":"x"}],)");
    // Both keys are put before contentId, but only colour belongs there. The accented key starts
    // with byte 0xC3, so the writer must move it behind size.
    levels = withKey(levels, item2Content, R"("colour":"red","\u00e9t\u00e9":"\ud83d\ude00",)");
    levels =
        replaced(levels, R"("size":9})",
                 R"("size":9,"zNext":1,"history":[{"chunkSize":1,"contentId":"00000000-0000-4000-8000-00000000000E",)"
                 R"("device":"D","deviceName":"M","extra":1,"replaced":1,"saved":1,"size":1}]})");
    levels = replaced(levels, R"("path":"Docs\/",)", R"("path":"Docs\/","colour":"blue",)");
    // An item listed twice keeps the first listing's keys; one whose id is
    // not upper-case text keeps none.
    auto repeated = replaced(golden, R"("size":9}])",
                             R"("size":9},{"id":"00000000-0000-4000-8000-000000000001","chunkSize":0,"deleted":false,)"
                             R"("device":"D1","deviceName":"Studio Mac","folder":true,"modified":10,"name":"Docs",)"
                             R"("size":0,"colour":"blue"}])");
    repeated = withKey(repeated, R"("chunkSize":0,"deleted")", R"("colour":"red",)");
    auto lowerCase = replaced(golden, R"("id":"00000000-0000-4000-8000-000000000003")",
                              R"("id":"00000000-0000-4000-8000-00000000000d","zz":1)");
    // The 300 nested lists are too deep for unknown keys to be kept: the last check of this test
    // expects none from this text, although the catalogue in it still decodes.
    auto deep = withKey(golden, R"("entries")", R"("deep":)" + std::string(300, '[') + std::string(300, ']') + ",");

    auto vault = Vault::generate();
    // The catalogue sealed may differ from the one read, as after a merge.
    auto merged = docsManifest();
    // Without item 3 and with a new item 4, the merged catalogue shows that kept keys are matched
    // by id: those of a removed item must vanish, and the new one has none.
    merged.items.erase(id(3));
    auto added = fileItem(4, "new.txt", id(1), id(0xF), 3, 40);
    merged.items.emplace(added.id, added);
    for (const auto& stored : {levels, repeated, lowerCase, deep, golden}) {
        auto read = SyncManifest::decodeKeepingUnknownFields(asBytes(stored));
        EXPECT_EQ(read.manifest, decodeText(stored)) << stored;
        for (const auto& manifest : {read.manifest, merged}) {
            // The manifest and its unknown keys are separate values, so keys read with one
            // catalogue can be sealed with another.
            auto sealed = manifest.sealKeepingUnknownFields(vault, read.unknown);
            // Opens the sealed bytes with the same vault and compares the JSON text inside with
            // what the route through the stored copy writes.
            EXPECT_EQ(textOf(Manifest::openJSON(sealed, vault)),
                      textOf(manifest.encodeKeepingUnknownFieldsOf(asBytes(stored))))
                << stored;
        }
    }
    // Every level's keys came back where they were, the ones not kept aside.
    auto read = SyncManifest::decodeKeepingUnknownFields(asBytes(levels));
    auto kept = textOf(Manifest::openJSON(read.manifest.sealKeepingUnknownFields(vault, read.unknown), vault));
    // Kept values are written anew and not copied as text: the escaped key becomes aa, -0 becomes
    // 0 and 2.5e3 becomes 2500.
    auto expected = withKey(golden, R"("entries")", R"("aa":{"b":[1,0,2500,"x\/y",{"items":[{"id":"z"}]}]},)");
    expected = withKey(expected, R"("items")", R"("h":null,)");
    expected = replaced(expected, R"("pruned":30.25})", R"("pruned":30.25,"zz":true})");
    expected = withKey(expected, R"("chunkSize":0,"deleted")", R"("aa":[{"id":"x"}],)");
    expected = withKey(expected, item2Content, R"("colour":"red",)");
    // The accented key and its value come back as raw UTF-8, after size.
    expected = replaced(expected, R"("size":5})", "\"size\":5,\"\xC3\xA9t\xC3\xA9\":\"\xF0\x9F\x98\x80\"}");
    // The kept version has lost its extra key, since unknown keys are held for the document and
    // its items but not for the records inside an item.
    expected =
        replaced(expected, R"("folder":false,"id":"00000000-0000-4000-8000-000000000003")",
                 R"("folder":false,"history":[{"chunkSize":1,"contentId":"00000000-0000-4000-8000-00000000000E",)"
                 R"("device":"D","deviceName":"M","replaced":1,"saved":1,"size":1}],)"
                 R"("id":"00000000-0000-4000-8000-000000000003")");
    expected = replaced(expected, R"("size":9})", R"("size":9,"zNext":1})");
    EXPECT_EQ(kept, expected);
    for (const auto& none : {golden, deep})
        EXPECT_TRUE(SyncManifest::decodeKeepingUnknownFields(asBytes(none)).unknown.empty()) << none;
}

TEST(CatalogFormat, DeeplyNestedPreviousCopyCountsAsUnreadable) {
    // The brackets balance, so the text is well-formed and depth alone makes it unreadable. A
    // reader that called itself for each of the 100000 levels could exhaust the stack instead of
    // falling back to the plain document.
    std::string previous = R"({"entries":[],"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(SyncManifest{}.encodeKeepingUnknownFieldsOf(asBytes(previous)), SyncManifest{}.encode());
}

}  // namespace
}  // namespace tarnu
