#include "download/download_command.h"

#include <algorithm>

#include "base/numbers.h"
#include "common/program_state.h"
#include "common/text_routines.h"
#include "download/downloader.h"
#include "download/progress.h"
#include "download/safe_name.h"
#include "platform/codepage/codepage.h"
#include "platform/os/folders.h"
#include "platform/os/runtime.h"
#include "platform/zip/zip.h"

namespace qm {
namespace {

const Text& DoneCaption() {
  static const Text caption = Cp936("更新完毕");
  return caption;
}

const Text& DoneMessage() {
  static const Text message = Cp936("恭喜您，本次更新完毕！");
  return message;
}

const Text& SaveFailedMessage() {
  static const Text message = Cp936("保存失败!");
  return message;
}

const Text& FailedMessage() {
  static const Text message = Cp936("下载失败!");
  return message;
}

void ShowSaveFailed(Form& form) { form.ShowMessage(SaveFailedMessage()); }

// The folder an archive is unpacked into: the file name without its last
// four bytes, made safe again (the cut may split a double-byte character or
// leave "." or ".."). Empty when no folder of its own is left, for ".zip"
// would otherwise unpack into the run directory itself.
Text ExtractFolderName(const Text& fileName) { return SafeFileName(DropLastChars(fileName, 4)); }

}  // namespace

bool FetchAndSave(Form& form, const Text& url, const Text& savePath, const DownloadObserver& observer,
                  const DownloadSettings& settings) {
  static const Text kCannotOpen = Cp936("不能打开该URL!");
  SizeLabel sizeLabel;
  const FileDownloadResult result =
      DownloadToFile(url, savePath, settings, [&](const DownloadProgress& progress) {
        form.SetText(Control::透明标签1, sizeLabel.For(progress.saved));
        const CallbackCounts counts = ScaleForCallback(progress.total, progress.done);
        const auto elapsed =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(progress.elapsedMs, 10, INT32_MAX));
        ShowProgress(form, counts.total, counts.done, elapsed, counts.done);
        if (observer) observer(progress);
      });
  switch (result) {
    case FileDownloadResult::kSaved:
      return true;
    case FileDownloadResult::kCannotOpen:
      form.ShowMessage(kCannotOpen);
      return false;
    case FileDownloadResult::kFailed:
    case FileDownloadResult::kStopped:
      form.ShowMessage(FailedMessage());
      return false;
    case FileDownloadResult::kSaveFailed:
      ShowSaveFailed(form);
      return false;
  }
  return false;
}

bool IsFailureMessage(const Text& message) {
  return message == FailedMessage() || message == SaveFailedMessage();
}

Text SaveFolderFor(const Text& programFolder) {
  if (!programFolder.empty() && !IsSystemProgramFolder(programFolder) && CanCreateFilesIn(programFolder)) {
    return programFolder;
  }
  const Text downloads = UserDownloadFolder();
  return downloads.empty() ? programFolder : downloads;
}

DownloadOutcome DownloadAndUnpack(Form& form) {
  return DownloadAndUnpack(
      form, DownloadPlace{SaveFolderFor(RunDirectory()), [](const Text& archive, const Text& folder) {
                            return ZipDecompress(archive, folder);
                          }});
}

DownloadOutcome DownloadAndUnpack(Form& form, const DownloadPlace& place) {
  static const Text kRar = ".rar";
  static const Text kExe = ".exe";
  static const Text kZip = ".zip";
  // The name comes from the share page: it may carry separators or nothing at all.
  const Text fileName = SafeFileName(g_fileName);
  DownloadOutcome outcome;
  if (fileName.empty()) {
    ShowSaveFailed(form);
    return outcome;
  }
  const Text savePath = place.runDirectory + "\\" + fileName;
  const Text folderName = ExtractFolderName(fileName);
  const Text extractFolder = place.runDirectory + "\\" + folderName + "\\";

  const bool rar = CountOccurrences(fileName, kRar) > 0;
  const bool exe = CountOccurrences(fileName, kExe) > 0;
  const bool zip = CountOccurrences(fileName, kZip) > 0;

  // Each branch downloads on its own; the first failure ends the command, so
  // that one click gives at most one failure message.
  const auto fetch = [&] {
    outcome.saved = FetchAndSave(form, g_directUrl, savePath, place.progress, place.settings);
    outcome.savePath = outcome.saved ? savePath : Text();
    return outcome.saved;
  };
  if (rar) {
    if (!fetch()) return outcome;
    if (!folderName.empty()) RunRarExtract(savePath, extractFolder, /*password=*/{}, /*overwrite=*/true);
    form.ShowMessage(DoneMessage(), DoneCaption());
  }
  if (exe) {
    if (!fetch()) return outcome;
    form.ShowMessage(DoneMessage(), DoneCaption());
  }
  if (zip) {
    if (!fetch()) return outcome;
    // -1 is the unpacker's own answer for a destination it cannot be given.
    const int result = folderName.empty() || !place.unzip ? -1 : place.unzip(savePath, extractFolder);
    outcome.unzipResult = result;
    if (!folderName.empty()) outcome.extractFolder = extractFolder;
    form.ShowMessage(DoneMessage() + " " + FormatInteger(result), DoneCaption());
  }
  if (!rar && !exe && !zip) {
    if (!fetch()) return outcome;
    form.ShowMessage(DoneMessage(), DoneCaption());
  }
  return outcome;
}

namespace {

// `item` in double quotes. Backslashes right before the closing quote are
// doubled, or the last one would escape the quote: a folder path ends in "\".
// The second byte of a double-byte character may be 0x5C and is no backslash.
Text Quoted(const Text& item) {
  std::size_t trailing = 0;
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (static_cast<unsigned char>(item[i]) >= 0x80 && i + 1 < item.size()) {
      ++i;
      trailing = 0;
    } else {
      trailing = item[i] == '\\' ? trailing + 1 : 0;
    }
  }
  return "\"" + item + Text(trailing, '\\') + "\"";
}

}  // namespace

Text RunRarExtract(const Text& archivePath, const Text& destinationPath, const Text& password, bool overwrite,
                   bool waitForTool, int showMode) {
  if (g_rarToolPath.empty()) return Cp936("rar路径不存在，请确认是否初始化成功");
  Text commandLine = Quoted(g_rarToolPath) + " x -iext -ow -er " + (overwrite ? "-o+" : "-o-") + " " +
                     Quoted(archivePath) + " " + Quoted(destinationPath);
  if (!password.empty()) commandLine += " -p" + password;
  StartProgram(commandLine, showMode == 1 ? kWindowNormal : kWindowHidden, waitForTool);
  return {};
}

}  // namespace qm
