// The build's embedding tool against a small page: every file comes back
// byte for byte, with its media type, from the generated table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "page_assets.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PageTable, EveryFileRoundTrips) {
    const fs::path root = LUMARO_PAGE_FIXTURE;
    size_t files_on_disk = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++files_on_disk;
        const std::string key = "/" + fs::relative(entry.path(), root).generic_string();
        const EmbeddedFile* file = find_embedded_file(embedded_files(), key);
        ASSERT_NE(file, nullptr) << key;
        const base::Result<std::string> content = decompress_embedded_file(*file);
        ASSERT_TRUE(content.ok()) << content.error().message;
        EXPECT_EQ(content.value(), read_file(entry.path())) << key;
    }
    EXPECT_EQ(embedded_files().size(), files_on_disk);
}

TEST(PageTable, MediaTypesFollowTheExtension) {
    const std::pair<const char*, const char*> expected[] = {{"/index.html", "text/html"},
                                                            {"/assets/app-1a2b.js", "text/javascript"},
                                                            {"/assets/style.css", "text/css"},
                                                            {"/assets/noise.png", "image/png"},
                                                            {"/assets/empty.json", "application/json"}};
    for (const auto& [path, type] : expected) {
        const EmbeddedFile* file = find_embedded_file(embedded_files(), path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(file->media_type, type) << path;
    }
}

TEST(PageTable, TextCompressesBelowItsSize) {
    const EmbeddedFile* file = find_embedded_file(embedded_files(), "/index.html");
    ASSERT_NE(file, nullptr);
    EXPECT_LT(file->compressed_size, file->original_size);
}

}  // namespace
}  // namespace lumaro
