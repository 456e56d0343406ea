// The pieces of a file and how free connections share them; the record of a
// kept partial; the counts the four-integer progress callback gets.
#include "download/range_plan.h"

#include <gtest/gtest.h>

#include "download/progress.h"
#include "download/resume_record.h"

namespace qm {
namespace {

using Spans = std::vector<ByteSpan>;

TEST(RangePlanTest, FreeConnectionsTakeSharesThatShrinkAsLessIsLeftAndNeverOverlap) {
  RangePlan plan(1000);
  // A quarter of what nobody owns, then a quarter of the rest …
  auto a = plan.Take(0, 4, 10);
  auto b = plan.Take(1, 4, 10);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(((*a)->next), 0);
  EXPECT_EQ(((*a)->end), 250);
  EXPECT_EQ(((*b)->next), 250);
  EXPECT_EQ(((*b)->end), 438);  // ceil(750 / 4)
  EXPECT_EQ(plan.Unowned(), 562);
  // … never less than the smallest share, and the whole span rather than a
  // sliver of it.
  auto c = plan.Take(2, 4, 500);
  ASSERT_TRUE(c);
  EXPECT_EQ(((*c)->next), 438);
  EXPECT_EQ(((*c)->end), 1000);
  EXPECT_FALSE(plan.Take(3, 4, 10));  // nothing left that nobody owns
  EXPECT_EQ(plan.Left(), (Spans{{0, 250}, {250, 438}, {438, 1000}}));

  // A cancelled connection's piece goes back to nobody, from its next byte,
  // and is shared out again.
  plan.Advance(*c, 62);
  plan.Release(2);
  EXPECT_EQ(plan.Unowned(), 500);
  auto d = plan.Take(3, 2, 10);
  ASSERT_TRUE(d);
  EXPECT_EQ(((*d)->next), 500);
  EXPECT_EQ(((*d)->end), 750);
  auto e = plan.Take(2, 1, 10);
  ASSERT_TRUE(e);
  EXPECT_EQ(((*e)->next), 750);
  EXPECT_EQ(((*e)->end), 1000);

  // Whole pieces go; the plan is complete when none is left.
  EXPECT_TRUE(plan.Advance(*d, 250));
  EXPECT_TRUE(plan.Advance(*e, 250));
  EXPECT_TRUE(plan.Advance(*b, 188));
  EXPECT_FALSE(plan.Advance(*a, 100));
  EXPECT_EQ(plan.Done(), 850);
  EXPECT_TRUE(plan.Advance(*a, 500));  // no more than the piece holds
  EXPECT_TRUE(plan.Complete());
  EXPECT_EQ(plan.Done(), 1000);
}

TEST(RangePlanTest, AKeptPartialGoesOnWithItsPiecesLeft) {
  RangePlan plan(1000, {{100, 300}, {700, 1000}});
  EXPECT_EQ(plan.Done(), 500);
  EXPECT_FALSE(plan.TakeAt(0, 150, 300));
  auto first = plan.TakeAt(0, 100, 200);  // the front of a span
  ASSERT_TRUE(first);
  EXPECT_EQ(((*first)->end), 200);
  auto next = plan.Take(1, 1, 10);  // the largest nobody owns
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->next, 700);
  EXPECT_EQ((*next)->end, 1000);
  auto rest = plan.TakeAt(2, 200, 5000);  // clipped to its span
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)->end, 300);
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
