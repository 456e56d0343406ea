/*
 * Holds the bytes still to fetch as a list of pieces, each with a next byte, an end and an owner,
 * plus a running count of bytes left so that Done() needs no walk. Take and TakeAt give a
 * connection an unowned piece, splitting off its front when only part of it is wanted. Advance
 * moves a piece forward and erases it once it is empty, and Release hands a connection's pieces
 * back to nobody. Because the pieces live in a std::list, a PieceRef stays valid until Advance
 * erases that piece.
 */
#include "download/range_plan.h"

#include <algorithm>

namespace qm {

RangePlan::RangePlan(std::int64_t total) : total_(total), left_(total) {
  if (total > 0) pieces_.push_back({0, total, -1});
}

RangePlan::RangePlan(std::int64_t total, const std::vector<ByteSpan>& left) : total_(total) {
  for (const ByteSpan& span : left) {
    if (span.end <= span.first) continue;
    pieces_.push_back({span.first, span.end, -1});
    left_ += span.end - span.first;
  }
}

std::vector<ByteSpan> RangePlan::Left() const {
  std::vector<ByteSpan> spans;
  for (const Piece& p : pieces_) spans.push_back({p.next, p.end});
  std::sort(spans.begin(), spans.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.first < b.first; });
  return spans;
}

std::int64_t RangePlan::Unowned() const {
  std::int64_t bytes = 0;
  for (const Piece& p : pieces_) bytes += p.owner == -1 ? p.Left() : 0;
  return bytes;
}

std::optional<RangePlan::PieceRef> RangePlan::Take(int owner, int ways, std::int64_t smallest) {
  PieceRef best = pieces_.end();
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
    if (it->owner == -1 && (best == pieces_.end() || it->Left() > best->Left())) best = it;
  }
  if (best == pieces_.end()) return std::nullopt;
  smallest = std::max<std::int64_t>(smallest, 1);
  const std::int64_t unowned = Unowned();
  const std::int64_t share = std::max(smallest, (unowned + ways - 1) / std::max(ways, 1));
  // Example: 1000 unowned bytes in one piece, ways 4, smallest 100: the share is 250, which leaves
  // 750, so [next, next+250) is taken. With a 300-byte piece, the 50 bytes left would be under
  // 100, so the whole piece goes.
  return TakeAt(owner, best->next, best->Left() - share < smallest ? best->end : best->next + share);
}

std::optional<RangePlan::PieceRef> RangePlan::TakeAt(int owner, std::int64_t first, std::int64_t end) {
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
    // Only an unowned piece that starts exactly at `first` matches. The split-off front is
    // inserted before the rest, which keeps the list in byte order.
    if (it->owner != -1 || it->next != first) continue;
    if (end >= it->end || end <= first) {
      it->owner = owner;
      return it;
    }
    const PieceRef taken = pieces_.insert(it, Piece{first, end, owner});
    it->next = end;
    return taken;
  }
  return std::nullopt;
}

bool RangePlan::Advance(PieceRef piece, std::int64_t bytes) {
  bytes = std::clamp<std::int64_t>(bytes, 0, piece->Left());
  piece->next += bytes;
  left_ -= bytes;
  if (piece->Left() > 0) return false;
  pieces_.erase(piece);
  return true;
}

void RangePlan::Release(int owner) {
  for (Piece& p : pieces_) {
    if (p.owner == owner) p.owner = -1;
  }
}

std::optional<RangePlan::PieceRef> RangePlan::PieceOf(int owner) {
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
    if (it->owner == owner) return it;
  }
  return std::nullopt;
}

}  // namespace qm
