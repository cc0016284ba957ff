#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/uri_list.h"

namespace lumaro {
namespace {

struct UriListRow {
    const char* name;
    std::string uri_list;
    std::vector<std::string> paths;
};

const UriListRow kUriListRows[] = {
    {"one_file", "file:///home/u/talk.mp3\r\n", {"/home/u/talk.mp3"}},
    {"several_in_order", "file:///b.wav\r\nfile:///a.wav\r\n", {"/b.wav", "/a.wav"}},
    {"percent_escapes_decoded", "file:///home/u/my%20talk%2B%25.mp3", {"/home/u/my talk+%.mp3"}},
    {"utf8_escapes_decoded", "file:///music/r%C3%A9union.ogg", {"/music/r\xC3\xA9union.ogg"}},
    {"localhost_is_local", "file://localhost/x.wav", {"/x.wav"}},
    {"scheme_case_ignored", "FILE:///x.wav", {"/x.wav"}},
    {"short_form", "file:/x.wav", {"/x.wav"}},
    {"bare_newlines_and_blanks", "\n  file:///a.wav  \n\nfile:///b.wav", {"/a.wav", "/b.wav"}},
    {"comments_skipped", "# from the file manager\r\nfile:///a.wav\r\n", {"/a.wav"}},
    {"other_host_skipped", "file://server/share/a.wav\r\nfile:///b.wav", {"/b.wav"}},
    {"other_schemes_skipped", "https://example.org/a.mp3\r\nsmb://nas/b.mp3\r\nfile:///c.mp3", {"/c.mp3"}},
    {"query_and_fragment_dropped", "file:///a.wav?x=1#t=3", {"/a.wav"}},
    {"broken_escape_skipped", "file:///a%2.wav\r\nfile:///b%zz.wav\r\nfile:///c.wav%", {}},
    {"not_utf8_skipped", "file:///caf%E9.mp3", {}},
    {"nul_skipped", "file:///a%00b.wav", {}},
    {"no_path_skipped", "file://\r\nfile:", {}},
    {"empty", "", {}},
};

class PathsFromUriList : public ::testing::TestWithParam<UriListRow> {};

TEST_P(PathsFromUriList, GivesTheLocalPathsInOrder) {
    EXPECT_EQ(paths_from_uri_list(GetParam().uri_list), GetParam().paths);
}

INSTANTIATE_TEST_SUITE_P(Rows, PathsFromUriList, ::testing::ValuesIn(kUriListRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace lumaro
