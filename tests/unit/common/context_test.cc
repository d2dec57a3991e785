/*
 * Checks how contexts derived from one another share cancellation, deadlines and fields, and how
 * errors wrap a cause. Cancellation and deadlines pass from a context to those derived from it,
 * never upwards, while fields are changed only in the new context.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hj {
namespace {

TEST(Context, CancelPropagatesToChildrenNotParents) {
  Context root;
  auto [parent, cancelParent] = root.WithCancel();
  // An hour cannot run out during the test, so a finished child has been cancelled.
  auto [child, cancelChild] = parent.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, c2] = parent.WithCancel();
  cancelParent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err().error().message(), "context canceled");
  EXPECT_FALSE(root.Done());
}

// The child asks for an hour but keeps its parent's 20 ms, so the wait ends long before its 5 s
// limit. WithoutCancel drops the deadline even though it has already passed.
TEST(Context, DeadlineEndsWaitAndIsInherited) {
  auto [c, cancel] = Context().WithTimeout(std::chrono::milliseconds(20));
  auto [child, cc] = c.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(child.Err().error().message(), "context deadline exceeded");
  EXPECT_FALSE(child.WithoutCancel().Done());
}

TEST(Context, OnCancelRunsOnceOnCancellationOnly) {
  auto [parent, cancelParent] = Context().WithCancel();
  auto [child, cancelChild] = parent.WithTimeout(std::chrono::hours(1));
  int runs = 0, withdrawn = 0;
  CancelHook h = child.OnCancel([&] { ++runs; });
  CancelHook w = child.OnCancel([&] { ++withdrawn; });
  w.Stop();
  // Both calls reach the child, yet its function must run just once.
  cancelParent();  // reaches the child
  cancelChild();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(withdrawn, 0);
  // On a context that is already cancelled: at once.
  CancelHook late = child.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  // A deadline passing is not a cancellation; a context without
  // cancellation never runs the function.
  auto [timed, cancelTimed] = Context().WithTimeout(std::chrono::milliseconds(0));
  CancelHook t = timed.OnCancel([&] { ++runs; });
  CancelHook never = Context().OnCancel([&] { ++runs; });
  EXPECT_TRUE(timed.Done());
  // Still the 2 from before: neither the expired context nor the plain one added a run.
  EXPECT_EQ(runs, 2);
}

// Stop is called only once the function has started, and the 50 ms sleep keeps it running then. If
// Stop returned without waiting, finished would still be false.
TEST(Context, OnCancelStopWaitsForARunningFunction) {
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  CancelHook h = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  // The init capture copies cancel because, before C++20, a lambda cannot capture a structured
  // binding by name.
  std::thread t([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  h.Stop();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, FieldsAreCopyOnWrite) {
  Context a = Context().WithModule("m1");
  Context b = a.WithTable("t1").WithModule("m2");
  EXPECT_EQ(a.Fields().module, "m1");
  EXPECT_EQ(a.Fields().table, "");
  EXPECT_EQ(b.Fields().module, "m2");
  EXPECT_EQ(b.WithValue("exchange", "ex").Value("exchange"), "ex");
  EXPECT_FALSE(b.Value("exchange").has_value());
}

// The cause's message replaces %w, or follows after a colon when the text has none. Is looks from
// the wrapper to its cause, not back.
TEST(Error, WrapKeepsCauseInspectable) {
  Error cause("dataSegment empty");
  Error e = Error::Wrap("计算数据段CRC报错:%w", cause);
  EXPECT_EQ(e.message(), "计算数据段CRC报错:dataSegment empty");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_FALSE(cause.Is(e));
  EXPECT_EQ(Error::Wrap("outer", cause).message(), "outer: dataSegment empty");
  EXPECT_NE(e.Detailed().find("context_test.cc"), std::string::npos);
}

}  // namespace
}  // namespace hj
