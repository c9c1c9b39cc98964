/*
 * Finds the data folders by walking from the local root to the common application data folder,
 * then the maker's folder, then the program's, giving up with null at the first one that cannot be
 * had.
 */
#include "core/common/logs/program_data.h"

#include <string>

#include "core/file/windows/windows_dir.h"

namespace Common {

std::unique_ptr<rio_dir> OpenMakerDataFolder() {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  if (!root) return nullptr;
  std::unique_ptr<rio_dir> common(root->OpenSpecialDir(entry_type::kCommonAppData));
  if (!common) return nullptr;
  // The result is not examined; the OpenDir that follows decides what the caller gets.
  common->CreateDir(kMakerName, nullptr);
  return std::unique_ptr<rio_dir>(common->OpenDir(kMakerName));
}

std::unique_ptr<rio_dir> OpenProgramDataFolder(const char16_t* below) {
  if (!below || !*below) return nullptr;
  std::unique_ptr<rio_dir> maker = OpenMakerDataFolder();
  if (!maker) return nullptr;
  // For "Logs" this gives "PrefillTool\Logs", relative to the maker's folder.
  const std::u16string path = std::u16string(kProgramFolder) + u"\\" + below;
  std::unique_ptr<rio_dir> folder(maker->OpenDir(path.c_str()));
  if (!folder || CreateDirTree(folder.get()).Failed()) return nullptr;
  return folder;
}

}  // namespace Common
