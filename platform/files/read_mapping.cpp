/*
 * Opens the file for reading, takes its size and maps that whole length read-only; the open file
 * and its view then go into one ReadMapping together.
 */
#include "platform/files/read_mapping.h"

#include <utility>

namespace qm::files {

std::optional<ReadMapping> ReadMapping::Open(const std::filesystem::path& path) {
  NativeFile file = OpenForReading(path);
  if (!file) return std::nullopt;
  const std::optional<std::uint64_t> size = file.Size();
  if (!size) return std::nullopt;
  // A zero-length file is not mapped: the view stays empty and the size is 0.
  if (*size == 0) return ReadMapping(std::move(file), Mapping(), 0);
  Mapping view = MapFile(file, *size, /*writable=*/false);
  if (!view) return std::nullopt;
  return ReadMapping(std::move(file), std::move(view), *size);
}

}  // namespace qm::files
