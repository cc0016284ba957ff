// Request paths to embedded files.
#include <gtest/gtest.h>

#include <set>

#include "page_assets.h"

namespace lumaro {
namespace {

struct ResolveCase {
    const char* label;
    const char* request;
    const char* expected;
};

class ResolvePath : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePath, FindsTheEntry) {
    const std::set<std::string, std::less<>> table = {
        "/index.html", "/assets/core-DV6XEvTN.js", "/about.html",         "/guide/index.html",
        "/a b.txt",    "/caf\xc3\xa9.txt",         "/bad\xef\xbf\xbd.txt"};
    const auto has = [&](std::string_view path) { return table.count(path) > 0; };
    EXPECT_EQ(resolve_page_path(GetParam().request, has), GetParam().expected);
}

const ResolveCase kResolveCases[] = {
    {"root", "/", "/index.html"},
    {"empty", "", "/index.html"},
    {"exact_asset", "/assets/core-DV6XEvTN.js", "/assets/core-DV6XEvTN.js"},
    {"unknown_gives_entry_page", "/settings", "/index.html"},
    {"html_appended", "/about", "/about.html"},
    {"folder_index", "/guide", "/guide/index.html"},
    {"one_trailing_slash_dropped", "/guide/", "/guide/index.html"},
    {"only_one_slash_dropped", "/about//", "/index.html"},
    {"percent_decoded", "/a%20b.txt", "/a b.txt"},
    {"percent_decoded_utf8", "/caf%C3%A9.txt", "/caf\xc3\xa9.txt"},
    {"invalid_utf8_replaced", "/bad%FF.txt", "/bad\xef\xbf\xbd.txt"},
    {"broken_escape_kept", "/a%2", "/index.html"},
    {"case_sensitive", "/ABOUT", "/index.html"},
};

INSTANTIATE_TEST_SUITE_P(PageAssets, ResolvePath, testing::ValuesIn(kResolveCases),
                         [](const testing::TestParamInfo<ResolveCase>& row) { return std::string(row.param.label); });

TEST(PageAssets, PercentDecodingKeepsWhatIsNotAnEscape) {
    EXPECT_EQ(percent_decode_lossy("100%"), "100%");
    EXPECT_EQ(percent_decode_lossy("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode_lossy("%2f"), "/");
}

TEST(PageAssets, FindsOnlyExactPathsInTheSortedTable) {
    static const unsigned char none[] = {0};
    const EmbeddedFile table[] = {{"/a.js", "text/javascript", none, 0, 0},
                                  {"/index.html", "text/html", none, 0, 0},
                                  {"/z.css", "text/css", none, 0, 0}};
    ASSERT_NE(find_embedded_file(table, "/index.html"), nullptr);
    EXPECT_EQ(find_embedded_file(table, "/z.css")->media_type, "text/css");
    EXPECT_EQ(find_embedded_file(table, "/index"), nullptr);
    EXPECT_EQ(find_embedded_file(table, "/zz.css"), nullptr);
}

TEST(PageAssets, CorruptDataIsAnErrorNotACrash) {
    static const unsigned char garbage[] = {0xff, 0xfe, 0x00, 0x12};
    const EmbeddedFile file{"/x.js", "text/javascript", garbage, sizeof garbage, 100};
    const base::Result<std::string> content = decompress_embedded_file(file);
    ASSERT_FALSE(content.ok());
    EXPECT_NE(content.error().message.find("/x.js"), std::string::npos);
}

}  // namespace
}  // namespace lumaro
