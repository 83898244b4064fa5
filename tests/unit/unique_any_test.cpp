#include "tests/helpers/win32.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// A close function has no context argument: what it was given lives here.
std::vector<int*>& Closed() {
  static std::vector<int*> closed;
  return closed;
}

void Record(int* handle) { Closed().push_back(handle); }

using Owner = win32::UniqueAny<int*, Record>;
using OwnerOfMinusOne = win32::UniqueAny<int*, Record, -1>;

class UniqueAny : public testing::Test {
 protected:
  void SetUp() override { Closed().clear(); }
  int a_ = 0;
  int b_ = 0;
  int c_ = 0;
};

TEST_F(UniqueAny, ClosesEachHandleOnceWhenReplacedMovedOrDestroyed) {
  {
    Owner first(&a_);
    first.reset(&b_);
    EXPECT_EQ(Closed(), std::vector<int*>{&a_});
    Owner second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), &b_);
    Owner third(&c_);
    third = std::move(second);
    EXPECT_EQ(Closed(), (std::vector<int*>{&a_, &c_}));
    *third.put() = &a_;
    EXPECT_EQ(Closed(), (std::vector<int*>{&a_, &c_, &b_}));
    EXPECT_TRUE(third);
  }
  EXPECT_EQ(Closed(), (std::vector<int*>{&a_, &c_, &b_, &a_}));
}

TEST_F(UniqueAny, ReleasedHandleIsNotClosed) {
  {
    Owner owner(&a_);
    EXPECT_EQ(owner.release(), &a_);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(Closed().empty());
}

TEST_F(UniqueAny, ResetToTheHandleItHoldsKeepsItOpen) {
  {
    Owner owner(&a_);
    owner.reset(owner.get());
    EXPECT_TRUE(Closed().empty());
    EXPECT_EQ(owner.get(), &a_);
  }
  EXPECT_EQ(Closed(), std::vector<int*>{&a_});
}

// Null is a handle where -1 is the invalid value, as for CreateFileW.
TEST_F(UniqueAny, NeverClosesTheInvalidValue) {
  {
    Owner empty;
    Owner null(nullptr);
    OwnerOfMinusOne minus_one;
    Owner moved_from(&a_);
    Owner moved_to(std::move(moved_from));
    moved_to.reset();
    moved_to.reset();
    EXPECT_FALSE(minus_one);
    OwnerOfMinusOne zero(nullptr);
    EXPECT_TRUE(zero);
  }
  EXPECT_EQ(Closed(), (std::vector<int*>{&a_, nullptr}));
}

}  // namespace
