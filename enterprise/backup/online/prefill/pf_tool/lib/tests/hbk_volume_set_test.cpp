// The temporary volume set of a recovered archive: what a killed run left
// under its name goes, the writer creates each volume new, the complete set
// takes the archive's names, and an archive's volumes are told from other
// names.
#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_volume_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/backup/archive_name_generator.h"
#include "core/common/text.h"
#include "core/file/windows/windows_dir.h"
#include "testing/support/temp_folder.h"

namespace Backup::Online {
namespace {

TEST(ArchiveVolumeNames, TellAnArchivesVolumesFromOtherNames) {
  const ArchiveVolumeNames names(u"arc_D.bxa");
  const struct {
    const char16_t* name;
    bool volume;
  } cases[] = {
      {u"arc_D.bxa", true},       {u"arc_D1.bxa", true},      {u"arc_D12.bxa", true},
      {u"arc_D$1.bxa", true},     {u"arc_D$2.bxa", true},     {u"arc_Dx.bxa", false},
      {u"arc_D$3.bxa", false},    {u"arc_D.bxa.jrnl", false}, {u"arc_D1.bxa.meta", false},
      {u"other_D.bxa", false},    {u"arc_D", false},          {u"arc_D1x.bxa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::WideToUtf8String(c.name));
    EXPECT_EQ(names.Holds(c.name), c.volume);
  }
  EXPECT_EQ(names.Archive(), u"arc_D.bxa");
}

class HbkVolumeSetTest : public ::testing::Test {
 protected:
  std::shared_ptr<rio_dir> Folder() {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    return std::shared_ptr<rio_dir>(root->OpenDir(Common::Utf8StringToWide(folder_.Path()).c_str()));
  }
  std::string Path(const std::u16string& name) const { return folder_.Path() + "/" + Common::WideToUtf8String(name); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::u16string VolumeName(const std::u16string& set, int64_t n) {
    backupmedia::ArchiveNameGenerator names;
    names.SetName(set.c_str());
    return names.GetName(n);
  }

  test_support::TempFolder folder_{"hbk_volume_set"};
};

// A rerun after a kill: the set's temporary name is its own again, and the
// volumes the killed run left there go before the new set is written; the
// complete set then takes the archive's own name.
TEST_F(HbkVolumeSetTest, ALeftoverSetGoesAndTheCompleteSetTakesTheArchivesName) {
  HbkVolumeSet first(Folder(), u"arc_D.bxa");
  ASSERT_FALSE(first.TakeFreeName().Failed());
  const std::u16string set = first.Name();
  ASSERT_FALSE(set.empty());
  for (int64_t n : {0, 1, 2}) std::ofstream(Path(VolumeName(set, n))) << "left by a killed run";

  HbkVolumeSet again(Folder(), u"arc_D.bxa");
  ASSERT_FALSE(again.TakeFreeName().Failed());
  EXPECT_EQ(again.Name(), set);
  EXPECT_TRUE(Names().empty());

  {
    std::shared_ptr<rio_file> writer = again.CreateWriter();
    writer->o_file::Write("archive bytes", 13);
    writer->Flush();
    ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  }
  ASSERT_FALSE(again.MoveUnderArchiveNames().Failed());
  EXPECT_EQ(Names(), std::vector<std::string>{"arc_D.bxa"});
  // Moved once: nothing is left to move or remove.
  EXPECT_EQ(again.MoveUnderArchiveNames().Code(), file_error::kNotFound);
  EXPECT_FALSE(again.Remove().Failed());
  EXPECT_EQ(Names(), std::vector<std::string>{"arc_D.bxa"});
}

// A link planted at a volume's name after the leftovers were removed fails
// the writer's create; its target is left as it was.
TEST_F(HbkVolumeSetTest, ALinkAtAVolumesNameIsNotWrittenThrough) {
  HbkVolumeSet set(Folder(), u"arc_D.bxa");
  ASSERT_FALSE(set.TakeFreeName().Failed());
  const std::string target = folder_.Path() + "/target";
  std::ofstream(target) << "keep";
  for (int64_t n : {0, 1}) std::filesystem::create_symlink(target, Path(VolumeName(set.Name(), n)));
  bool refused = false;
  try {
    std::shared_ptr<rio_file> writer = set.CreateWriter();
    writer->o_file::Write("archive bytes", 13);
    writer->Flush();
    refused = writer->HasError();
  } catch (const Common::Error& error) {
    refused = !error.FindCode(file_error::kAlreadyExists).Empty();
  }
  EXPECT_TRUE(refused);
  std::ifstream in(target);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "keep");
}

}  // namespace
}  // namespace Backup::Online
