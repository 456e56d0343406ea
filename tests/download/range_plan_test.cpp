// The pieces of a file and how free connections share them; the record of a
// kept partial; the counts the four-integer progress callback gets.
#include "download/range_plan.h"

#include <gtest/gtest.h>

#include "download/progress.h"
#include "download/resume_record.h"

namespace qm {
namespace {

using Spans = std::vector<ByteSpan>;

TEST(RangePlanTest, FreeConnectionsTakeWhatNobodyHasThenHalfOfTheLargestPiece) {
  RangePlan plan(1000);
  auto a = plan.Take(0, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->next, 0);
  EXPECT_EQ((*a)->end, 1000);
  // Nothing is free: half of the piece under way, from its next byte on.
  plan.Advance(*a, 200);
  auto b = plan.Take(1, 10);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->next, 600);
  EXPECT_EQ((*b)->end, 1000);
  EXPECT_EQ((*a)->end, 600);
  auto c = plan.Take(2, 10);  // the largest is now 200..600
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->next, 400);
  EXPECT_EQ(plan.Left(), (Spans{{200, 400}, {400, 600}, {600, 1000}}));
  // A piece too small to share is left to its owner.
  EXPECT_FALSE(plan.Take(3, 300));
  // What a connection gives back is taken whole, before any sharing.
  plan.Release(1);
  auto d = plan.Take(3, 10);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->next, 600);
  EXPECT_EQ((*d)->end, 1000);
  // Whole pieces go; the plan is complete when none is left.
  EXPECT_TRUE(plan.Advance(*d, 400));
  EXPECT_TRUE(plan.Advance(*c, 200));
  EXPECT_FALSE(plan.Advance(*a, 100));
  EXPECT_EQ(plan.Done(), 900);
  EXPECT_TRUE(plan.Advance(*a, 500));  // no more than the piece holds
  EXPECT_TRUE(plan.Complete());
  EXPECT_EQ(plan.Done(), 1000);
}

TEST(RangePlanTest, AKeptPartialGoesOnWithItsPiecesLeft) {
  RangePlan plan(1000, {{100, 300}, {700, 1000}});
  EXPECT_EQ(plan.Done(), 500);
  EXPECT_FALSE(plan.TakeAt(0, 150));
  auto first = plan.TakeAt(0, 100);
  ASSERT_TRUE(first);
  auto next = plan.Take(1, 10);  // the largest nobody owns
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->next, 700);
}

TEST(ResumeRecordTest, ReadsBackWhatWasWrittenAndNothingElse) {
  ResumeRecord record;
  record.total = (std::int64_t{5} << 30) + 1;
  record.etag = "\"5f3a-abc\"";
  record.lastModified = "Sat, 12 Dec 2026 10:00:00 GMT";
  record.left = {{0, 10}, {4294967296, 4294967396}};
  const std::string text = record.Write();
  const std::optional<ResumeRecord> back = ResumeRecord::Read(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->total, record.total);
  EXPECT_EQ(back->etag, record.etag);
  EXPECT_EQ(back->lastModified, record.lastModified);
  EXPECT_EQ(back->left, record.left);

  const auto withLeft = [&](Spans left) {
    ResumeRecord r = record;
    r.left = std::move(left);
    return r.Write();
  };
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"cut short", text.substr(0, text.size() - 5)},
      {"a byte changed",
       [&] {
         std::string t = text;
         t[t.find("total ") + 6] = '6';
         return t;
       }()},
      {"pieces overlap", withLeft({{0, 10}, {5, 20}})},
      {"a piece beyond the end", withLeft({{0, record.total + 1}})},
      {"an empty piece", withLeft({{10, 10}})},
      {"another format", "quillmere-part 2\ntotal 10\ncheck 0000000000000000\n"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ResumeRecord::Read(c.text)) << c.name;
}

TEST(ProgressCountsTest, BeyondTwoGibibytesBothCountsAreScaledAlike) {
  const struct {
    std::int64_t total, done;
    std::int32_t expectTotal, expectDone;
  } cases[] = {
      {0, 0, 0, 0},
      {2500, 1250, 2500, 1250},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {std::int64_t{5} << 30, std::int64_t{5} << 28, 1342177280, 335544320},   // 5 GiB at 25 %
      {std::int64_t{5} << 30, std::int64_t{5} << 29, 1342177280, 671088640},   // 50 %
      {std::int64_t{1} << 50, std::int64_t{1} << 50, 1073741824, 1073741824},  // 1 PiB, done
      {1000, 1500, 1000, 1500},                                                // more than announced
  };
  for (const auto& c : cases) {
    const CallbackCounts counts = ScaleForCallback(c.total, c.done);
    EXPECT_EQ(counts.total, c.expectTotal) << c.total;
    EXPECT_EQ(counts.done, c.expectDone) << c.total;
  }
}

}  // namespace
}  // namespace qm
