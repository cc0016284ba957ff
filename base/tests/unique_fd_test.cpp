#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lumaro/base/unique_fd.h"

namespace lumaro::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndReset) {
    int raw;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = held.get();
    held.reset();
    EXPECT_FALSE(held.valid());
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveTransfersOwnershipAndReleaseGivesItUp) {
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int raw = first.get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);

    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    int released = third.release();
    EXPECT_FALSE(third.valid());
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

TEST(UniqueFd, ResetKeepsErrno) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = ENOENT;
    fd.reset();
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace lumaro::base
