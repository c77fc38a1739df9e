/*
 * Checks that a configuration is taken whole or not at all, first from JSON text through decode
 * and then from a container folder through load. Every refusal has the same result, an empty
 * optional, with no error to tell the reasons apart. The tests need no server or mount, only a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FileProviderExtension/SpikeConfig.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

TEST(SpikeConfigTest, DecodesOnlyAWholeValidConfiguration) {
    const SpikeConfig clip{"clip.mov", 104857600, "https://media.example.com/clip.mov?sig=abc"};
    // An empty `expected` means that the text must be refused.
    struct Case {
        const char* json;
        std::optional<SpikeConfig> expected;
    };
    const Case cases[] = {
        {R"({"filename":"clip.mov","size":104857600,"url":"https://media.example.com/clip.mov?sig=abc"})", clip},
        // Extra keys are ignored.
        {R"({"filename":"clip.mov","size":104857600,"url":"https://media.example.com/clip.mov?sig=abc","x":[1]})",
         clip},
        {R"({"filename":"a","size":0,"url":"http://127.0.0.1:8080/a"})",
         SpikeConfig{"a", 0, "http://127.0.0.1:8080/a"}},
        {R"({"filename":"a","size":1,"url":"http://localhost/a"})", SpikeConfig{"a", 1, "http://localhost/a"}},
        // Missing keys, wrong kinds.
        {R"({"filename":"clip.mov","url":"https://h/x"})", std::nullopt},
        {R"({"size":1,"url":"https://h/x"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1})", std::nullopt},
        {R"({"filename":"clip.mov","size":"1","url":"https://h/x"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1.5,"url":"https://h/x"})", std::nullopt},
        {R"({"filename":7,"size":1,"url":"https://h/x"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1,"url":null})", std::nullopt},
        {R"(["clip.mov",1,"https://h/x"])", std::nullopt},
        {R"({"filename":"clip.mov","size":1,)", std::nullopt},
        // Sizes that are no length.
        {R"({"filename":"clip.mov","size":-1,"url":"https://h/x"})", std::nullopt},
        {R"({"filename":"clip.mov","size":18446744073709551615,"url":"https://h/x"})", std::nullopt},
        // Names that cannot be one entry of the folder.
        {R"({"filename":"../clip.mov","size":1,"url":"https://h/x"})", std::nullopt},
        {R"({"filename":"..","size":1,"url":"https://h/x"})", std::nullopt},
        {R"({"filename":"","size":1,"url":"https://h/x"})", std::nullopt},
        // Addresses: not a URL, plain http elsewhere, other schemes.
        {R"({"filename":"clip.mov","size":1,"url":"not a url"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1,"url":"http://media.example.com/clip.mov"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1,"url":"http://10.0.0.5/clip.mov"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1,"url":"ftp://127.0.0.1/clip.mov"})", std::nullopt},
        {R"({"filename":"clip.mov","size":1,"url":"file:///etc/passwd"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SpikeConfigFile::decode(c.json), c.expected) << c.json;
}

TEST(SpikeConfigTest, LoadsFromTheContainerOrNothing) {
    test::TemporaryFolder folder;
    // No container at all and a container without the file give the same result.
    EXPECT_EQ(SpikeConfigFile::load(std::nullopt), std::nullopt);
    EXPECT_EQ(SpikeConfigFile::load(folder.path()), std::nullopt);
    std::ofstream(folder.path() / "fp-config.json") << R"({"filename":"v.mp4","size":5,"url":"https://h/v"})";
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(SpikeConfigFile::load(folder.path()), (SpikeConfig{"v.mp4", 5, "https://h/v"}));
    // Opening the file again replaces the valid text with one of maxBytes + 3 bytes. The empty
    // result also shows that load does not fall back on the configuration it read before.
    std::ofstream(folder.path() / "fp-config.json") << std::string(SpikeConfigFile::maxBytes + 1, ' ') << "{}";
    EXPECT_EQ(SpikeConfigFile::load(folder.path()), std::nullopt);
}

}  // namespace
}  // namespace tarnu
