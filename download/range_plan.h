// The bytes of a file still to fetch, as pieces that connections own, and the
// rule by which a free connection finds work: a piece nobody owns, else half
// of the largest piece left, so that a slow connection does not decide the end.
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

  // Work for `owner`: the largest piece nobody owns, else the upper half of
  // the largest piece left when it holds at least 2 × `smallest` bytes. The
  // piece it was taken from ends where the new one begins.
  std::optional<PieceRef> Take(int owner, std::int64_t smallest);
  // The piece nobody owns that starts at `first`, for `owner`.
  std::optional<PieceRef> TakeAt(int owner, std::int64_t first);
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
