// The command behind the download button: fetch the resolved file, save it
// beside the program and unpack it when it is a ZIP archive.
#pragma once

#include <functional>
#include <optional>

#include "base/form.h"
#include "base/text.h"
#include "download/downloader.h"
#include "download/file_download.h"

namespace qm {

// Told where a download stands after the size label, bar and percent show
// it (a front end that shows speed and time left).
using DownloadObserver = std::function<void(const DownloadProgress&)>;

// Downloads `url` into a partial file beside `savePath` (DownloadToFile:
// tried again on a bad network, going on from a partial an earlier download
// kept, over several connections) and puts it in place once whole, with the
// size label, bar and percent on `form` (and `observer`, when given, told
// as well). False when the download failed ("不能打开该URL!", "下载失败!")
// or the file could not be written ("保存失败!"); the file already there is
// then left as it was, and the bytes saved so far stay in the partial file
// when a later download can go on from them.
bool FetchAndSave(Form& form, const Text& url, const Text& savePath, const DownloadObserver& observer = {},
                  const DownloadSettings& settings = {});

// True for the messages by which a download says that it failed or that its
// file could not be written ("下载失败!", "保存失败!").
bool IsFailureMessage(const Text& message);

// What one run of the command came to, for front ends that report it in
// other ways than the messages (the window does not look at it).
struct DownloadOutcome {
  bool saved = false;              // every download of the run arrived whole and was saved
  Text savePath;                   // the file, once it was saved
  std::optional<int> unzipResult;  // 1, 0 or -1 when a saved ZIP archive was handed to the unpacker
  Text extractFolder;              // the folder it was unpacked into (ends in "\")
};

// Works from g_directUrl and g_fileName; reports to the user through `form`.
// Saves into SaveFolderFor(RunDirectory()).
DownloadOutcome DownloadAndUnpack(Form& form);

// Where the download button saves for a program in `programFolder`: that
// folder, as a portable copy always has, when files can be made there; the
// user's download folder when they cannot (an installed copy in /usr/bin
// started by a normal user) and for the folders of installed software
// whoever runs it. The program's folder again when there is no download folder,
// so that the failure shows as it always did.
Text SaveFolderFor(const Text& programFolder);

// Starts the RAR tool of g_rarToolPath to extract `archivePath` into
// `destinationPath`: "TOOL" x -iext -ow -er -o- "ARCHIVE" "DESTINATION",
// "-o+" when `overwrite`, then -pPASSWORD when a password is given. The
// window mode is kWindowNormal when `showMode` is 1, hidden otherwise.
// Returns "rar路径不存在，请确认是否初始化成功" without starting anything when
// no tool path is set, and the empty text otherwise.
Text RunRarExtract(const Text& archivePath, const Text& destinationPath, const Text& password = {},
                   bool overwrite = false, bool waitForTool = false, int showMode = 0);

// Where DownloadAndUnpack puts its work, so that tests can point it at a
// folder of their own: the folder that stands for the run directory, and the
// unpacker of ZIP archives (ZipDecompress, with its results 1, 0 and -1),
// an optional observer of the progress (after the progress display) and the
// download's settings (the window uses the defaults).
struct DownloadPlace {
  Text runDirectory;
  std::function<int(const Text& archivePath, const Text& destinationFolder)> unzip;
  DownloadObserver progress = {};
  DownloadSettings settings = {};
};
DownloadOutcome DownloadAndUnpack(Form& form, const DownloadPlace& place);

}  // namespace qm
