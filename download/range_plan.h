// The bytes of a file still to fetch, as pieces that connections own, and the
// rule by which a free connection finds work: a share of what nobody owns,
// smaller as less is left, so that the connections end together. Each piece
// is asked for as a bounded range, so no two connections ever fetch the same
// bytes; a slow connection's piece goes back to nobody when it is cancelled
// (Release) and is shared out again.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

namespace qm {

struct ByteSpan {
  std::int64_t first = 0;
  std::int64_t end = 0;  // one past the last byte
  bool operator==(const ByteSpan&) const = default;
};

class RangePlan {
 public:
  struct Piece {
    std::int64_t next = 0;  // the next byte to fetch
    std::int64_t end = 0;   // one past the last byte of the piece
    int owner = -1;         // the connection fetching it; -1: nobody
    std::int64_t Left() const { return end - next; }
  };
  using PieceRef = std::list<Piece>::iterator;

  RangePlan() = default;
  // Everything of [0, total) is left.
  explicit RangePlan(std::int64_t total);
  // The bytes of `left` (in order, not overlapping, inside [0, total)) are left.
  RangePlan(std::int64_t total, const std::vector<ByteSpan>& left);

  std::int64_t Total() const { return total_; }
  std::int64_t Done() const { return total_ - left_; }
  bool Complete() const { return pieces_.empty(); }
  // The spans still to fetch, in order.
  std::vector<ByteSpan> Left() const;

  // Work for `owner`, from the front of the largest span nobody owns: a
  // `ways`-th of all that nobody owns, at least `smallest` bytes, and the
  // whole span when less than `smallest` would be left of it.
  std::optional<PieceRef> Take(int owner, int ways, std::int64_t smallest);
  // [first, end) for `owner`, when nobody owns it (end clipped to its span).
  std::optional<PieceRef> TakeAt(int owner, std::int64_t first, std::int64_t end);
  // Bytes nobody owns.
  std::int64_t Unowned() const;
  // `bytes` of the piece arrived (at most its Left()); a whole piece goes.
  // True when the piece is now whole (`piece` is then no longer valid).
  bool Advance(PieceRef piece, std::int64_t bytes);
  // The pieces of `owner` go back to nobody.
  void Release(int owner);
  // The piece of `owner`, if it has one.
  std::optional<PieceRef> PieceOf(int owner);

 private:
  std::int64_t total_ = 0;
  std::int64_t left_ = 0;
  std::list<Piece> pieces_;
};

}  // namespace qm
