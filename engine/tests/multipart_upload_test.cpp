// The server's multipart reader on bodies cut at every byte: a boundary split across chunks, file
// data that looks like a boundary, and the bodies it refuses with their status.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "multipart_upload.h"

namespace lumaro::whisper::serve {
namespace {

// Every body in these tests uses this boundary unless a test passes another type, so a part opens
// with "--XyZ" and the form ends with "--XyZ--".
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

class MultipartUploadTest : public ::testing::Test {
protected:
    // mkdtemp() writes the chosen name over the X characters in place, so it needs the string's
    // own mutable buffer, and dir_ can take the path only after the call.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "multipart-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Makes a reader that owns a fresh temporary file in dir_ and treats the part named "file" as
    // the upload. The checks are EXPECT because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    MultipartUpload start(std::string_view type = kType) {
        base::Result<TempFile> file = TempFile::create(dir_);
        EXPECT_TRUE(file);
        base::Result<MultipartUpload, HttpError> upload = MultipartUpload::start(type, "file", std::move(*file));
        EXPECT_TRUE(upload) << upload.error().message;
        return std::move(*upload);
    }

    // Reads the stored file through a second handle while the reader still holds its own, so call
    // it after finish() and before the upload goes out of scope, which deletes the file. Binary
    // mode keeps the CRLF and NUL bytes as they are.
    static std::string contents(const MultipartUpload& upload) {
        std::ifstream in(upload.file().path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
};

// The file's bytes hold a CRLF and dashes and most of the delimiter, which must stay data.
const std::string kAudio = std::string("RIFF\0\x01\r\n--XyNOT\r\n--Xy", 21) + "\r\n-";
// Each part carries one oddity: spaces after a boundary, a semicolon inside a quoted file name, a
// header name in lower case, and a field given twice. The text before the first boundary and after
// the closing one must be dropped. The audio is 24 bytes, 21 counted out because of the NUL inside
// plus "\r\n-", so its end runs straight into the real "\r\n--XyZ".
const std::string kBody =
    "preamble to drop\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
    "tiny\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a; b.wav\"\r\n"
    "Content-Type: audio/wav\r\n\r\n" +
    kAudio +
    "\r\n--XyZ\r\n"
    "content-disposition: form-data; name=\"timestamp_granularities[]\"\r\n\r\n"
    "word\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"timestamp_granularities[]\"\r\n\r\n"
    "segment\r\n"
    "--XyZ--\r\n"
    "epilogue";

// The file part is not counted among the fields: two names remain, and the repeated one keeps its
// values in body order. A failed ASSERT here leaves only this helper, not the test that called it.
void expect_parsed(const MultipartUpload& upload, const std::string& file) {
    ASSERT_TRUE(upload.has_file());
    EXPECT_EQ(upload.file_name(), "a; b.wav");
    EXPECT_EQ(upload.file_bytes(), kAudio.size());
    EXPECT_EQ(file, kAudio);
    EXPECT_EQ(upload.fields().at("model"), std::vector<std::string>{"tiny"});
    EXPECT_EQ(upload.fields().at("timestamp_granularities[]"), (std::vector<std::string>{"word", "segment"}));
    EXPECT_EQ(upload.fields().size(), 2u);
}

TEST_F(MultipartUploadTest, ReadsTheBodyCutInTwoAtEveryByte) {
    // Both ends are included, so at cut 0 the first chunk is empty and at kBody.size() the second
    // one is. An empty feed() must therefore be accepted and change nothing.
    for (size_t cut = 0; cut <= kBody.size(); ++cut) {
        MultipartUpload upload = start();
        ASSERT_TRUE(upload.feed(std::string_view(kBody).substr(0, cut))) << cut;
        ASSERT_TRUE(upload.feed(std::string_view(kBody).substr(cut))) << cut;
        ASSERT_TRUE(upload.finish()) << cut;
        expect_parsed(upload, contents(upload));
    }
}

TEST_F(MultipartUploadTest, ReadsTheBodyAByteAtATime) {
    MultipartUpload upload = start();
    // Each chunk points at the loop variable, which is gone by the next turn, so the reader has to
    // keep its own copy of a half-seen delimiter or header.
    for (char c : kBody) ASSERT_TRUE(upload.feed(std::string_view(&c, 1)));
    ASSERT_TRUE(upload.finish());
    expect_parsed(upload, contents(upload));
}

// Another parameter stands before the boundary, so the reader has to search the list instead of
// taking the first entry, and strip the quotes from the value.
TEST_F(MultipartUploadTest, TakesAQuotedBoundaryAndAnyCaseOfTheMediaType) {
    MultipartUpload upload = start("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"");
    ASSERT_TRUE(upload.feed(kBody));
    ASSERT_TRUE(upload.finish());
    expect_parsed(upload, contents(upload));
}

TEST_F(MultipartUploadTest, RefusesWhatIsNotAFormWithItsStatus) {
    struct Case {
        const char* name;
        const char* type;
        int status;
    };
    // A type other than a form gets 415, while a form whose boundary is absent or empty gets 400.
    for (const Case& c : {Case{"json", "application/json", 415}, Case{"no type", "(none)", 415},
                          Case{"no boundary", "multipart/form-data", 400},
                          Case{"empty boundary", "multipart/form-data; boundary=", 400}}) {
        // start() takes the file over by move, so each case needs a new one.
        base::Result<TempFile> file = TempFile::create(dir_);
        ASSERT_TRUE(file);
        base::Result<MultipartUpload, HttpError> upload = MultipartUpload::start(c.type, "file", std::move(*file));
        ASSERT_FALSE(upload) << c.name;
        EXPECT_EQ(upload.error().status, c.status) << c.name;
        EXPECT_FALSE(upload.error().message.empty()) << c.name;
    }
}

TEST_F(MultipartUploadTest, RefusesBrokenBodies) {
    // One complete file part without the closing boundary, so a case can repeat it or end the body
    // after it.
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n";
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    };
    for (const Case& c : {
             Case{"no closing boundary", part, "closing boundary"},
             Case{"two files", part + part + "--XyZ--", "more than one \"file\""},
             Case{"a header without a colon", "--XyZ\r\nnonsense\r\n\r\nabc\r\n--XyZ--", "without a colon"},
             Case{"a part without a name", "--XyZ\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XyZ--", "no Content"},
             Case{"text after a boundary", "--XyZ junk\r\n\r\n--XyZ--", "followed by text"},
         }) {
        MultipartUpload upload = start();
        base::Result<void, HttpError> fed = upload.feed(c.body);
        // Some faults can show while feeding and others only at the end: a body that merely stops
        // looks like one still arriving until finish() is called. The first error is the one
        // checked, and finish() runs only if feed() succeeded.
        base::Result<void, HttpError> result = fed ? upload.finish() : fed;
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().status, 400) << c.name;
        EXPECT_NE(result.error().message.find(c.message), std::string::npos)
            << c.name << ": " << result.error().message;
    }
}

// The inner block ends the reader's life without finish(), so this covers an upload dropped midway
// as well as the removal of the file. The path is copied out first because the reader is gone when
// it is checked.
TEST_F(MultipartUploadTest, KeepsNoFileBehind) {
    std::filesystem::path path;
    {
        MultipartUpload upload = start();
        ASSERT_TRUE(upload.feed(kBody));
        path = upload.file().path();
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
                  std::filesystem::perms::none);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace lumaro::whisper::serve
