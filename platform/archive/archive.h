// RAR and 7z archives unpacked into a folder, with the ZIP component's rules
// and report, and the one entry point that unpacks any of the three.
#pragma once

#include "base/text.h"
#include "platform/zip/zip.h"

namespace qm {

enum class ArchiveFormat { kUnknown, kZip, kRar, kSevenZip };

// By the file's first bytes: "PK\3\4" (or the end record of an archive
// without entries, "PK\5\6") for ZIP, "Rar!\x1A\x07" for RAR 4 and 5,
// "7z\xBC\xAF\x27\x1C" for 7z. kUnknown when the file cannot be read.
ArchiveFormat SniffArchive(const Text& archivePath);

// RAR 4 and 5 (solid too, and sets of volumes "NAME.part1.rar",
// "NAME.part2.rar"... or "NAME.rar", "NAME.r00"... in the archive's folder,
// from whichever of them is given) and 7z, with the results and the report of
// ZipDecompress: 1 when every entry was unpacked; 0 when the folder cannot be
// made, the file is neither, cannot be read, a volume of its set is missing
// (kMissingPart, nothing written), or an entry was left out (names leaving
// the folder, links and special files, encrypted or damaged entries; a
// damaged entry leaves no file, the entries before it stay); -1 when a path
// is empty or the archive does not exist. Memory stays bounded whatever the
// entries' sizes: a 7z archive whose decoders would take more than 192 MiB
// is refused (kUnsupportedMethod), and so is an archive of more than 500,000
// entries (kTooLarge).
int ArchiveDecompress(const Text& archivePath, const Text& destinationFolder, ZipReport* report = nullptr);

// Any of the three, told by content: ZIP by ZipDecompress, RAR and 7z by
// ArchiveDecompress; anything else gives 0 with kNotZip.
int UnpackArchive(const Text& archivePath, const Text& destinationFolder, ZipReport* report = nullptr);

}  // namespace qm
