/*
 * Burns UDF images through CDImageBuilderISO into a sink in memory and checks the sectors byte by
 * byte, then lets udfinfo and 7z read one such image. A test adds sources or previous-session
 * entries to the tree, burns it, and uses the sector numbers that the burn left in the tree's
 * entries to find their structures in the sink. Sectors have 2048 bytes. Positions within the
 * partition are counted from sector 16, which is why 16 is subtracted from or added to so many of
 * the expected values.
 */
#include <gtest/gtest.h>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/tests/image_test_support.h"
#include "core/common/text.h"

namespace backupmedia {
namespace {

using image_test::Burn;
using image_test::BytesSource;
using image_test::Le16;
using image_test::Le32;
using image_test::Le64;

class UdfTest : public ::testing::Test {
 protected:
  // Builders receive a plain pointer to this object, so it has to outlive them. As a fixture
  // member it is destroyed after the locals of the test body.
  std::unique_ptr<FixedImageSources> sources_{image_test::NewFixedSources()};
  // The first argument switches UDF on; the test of the file entry limit passes it both ways.
  std::unique_ptr<CDImageBuilderISO> Make() { return std::make_unique<CDImageBuilderISO>(true, false, sources_.get()); }
};

// A previous-session entry placed straight into a folder of the tree.
CDImageOldFile* AddOld(CDImageDir* dir, const std::u16string& name, int64_t size, uint32_t start) {
  auto old = std::make_unique<CDImageOldFile>();
  old->long_name = name;
  old->SetSize(size);
  old->start_sector = start;
  // Taken before the move, because the folder owns the entry afterwards. The result is valid only
  // as long as the entry stays in the folder.
  CDImageOldFile* raw = old.get();
  dir->children.push_back(std::move(old));
  return raw;
}

TEST_F(UdfTest, EmptyTreeSessionLayout) {
  auto builder = Make();
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  // The sectors run from 0 to 607: the last single descriptor is at 73, and anchors fill 74 to
  // 607.
  EXPECT_EQ(builder->SessionSectors(), 608u);
  ASSERT_EQ(sink->bytes.size(), 608u * 2048);
  // Byte 0 of a recognition sector is its type, so the identifier starts at byte 1.
  for (auto [sector, id] : {std::pair{19, "BEA01"}, {20, "NSR02"}, {21, "TEA01"}}) {
    EXPECT_EQ(0, std::memcmp(sink->Sector(sector) + 1, id, 5)) << sector;
  }
  // The root's file entry follows the Joliet root (37) directly.
  const uint8_t* fe = sink->Sector(38);
  EXPECT_EQ(Le16(fe), 261u);
  // A descriptor tag records its own position, here block 22 of the partition.
  EXPECT_EQ(Le32(fe + 12), 38u - 16);
  EXPECT_TRUE(IsUdfTagValid(fe));
  EXPECT_EQ(fe[27], 4);              // directory
  EXPECT_EQ(Le16(fe + 48), 1u);      // links
  EXPECT_EQ(Le64(fe + 56), 40u);     // only the parent entry
  // The first allocation descriptor starts at byte 176 with the length, followed by the position.
  // It leads to the folder's identifiers in the next sector.
  EXPECT_EQ(Le32(fe + 176 + 4), 39u - 16);
  const uint8_t* fid = sink->Sector(39);
  EXPECT_EQ(Le16(fid), 257u);
  // The directory bit (2) and the parent bit (8) together.
  EXPECT_EQ(fid[18], 0x0A);
  EXPECT_EQ(Le32(fid + 24), 38u - 16);  // the root is its own parent
  EXPECT_TRUE(IsUdfTagValid(fid));
  const uint8_t* fsd = sink->Sector(40);
  EXPECT_EQ(Le16(fsd), 256u);
  EXPECT_EQ(Le32(fsd + 404), 38u - 16);
  // Sectors 41 to 56 hold the main descriptor sequence and 57 to 72 the reserve one. Both lie
  // outside the partition, so their tags carry plain sector numbers with no 16 taken off.
  for (uint32_t s = 41; s <= 72; ++s) {
    const uint8_t* d = sink->Sector(s);
    const uint32_t slot = (s - 41) % 16;
    if (slot < 6) {  // the six descriptors of each sequence
      EXPECT_TRUE(IsUdfTagValid(d)) << s;
      EXPECT_EQ(Le32(d + 12), s) << s;
    }
  }
  EXPECT_EQ(Le16(sink->Sector(41)), 1u);
  EXPECT_EQ(Le16(sink->Sector(42)), 4u);
  EXPECT_EQ(Le16(sink->Sector(43)), 5u);
  // The partition runs from sector 16 through the file set descriptor at 40, which makes 25
  // blocks.
  EXPECT_EQ(Le32(sink->Sector(43) + 192), 40u + 1 - 16);  // partition length
  EXPECT_EQ(Le16(sink->Sector(44)), 6u);
  EXPECT_EQ(Le16(sink->Sector(45)), 7u);
  EXPECT_EQ(Le16(sink->Sector(46)), 8u);
  const uint8_t* lvid = sink->Sector(73);
  EXPECT_EQ(Le16(lvid), 9u);
  EXPECT_TRUE(IsUdfTagValid(lvid));
  EXPECT_EQ(Le32(lvid + 120), 0u);  // files
  EXPECT_EQ(Le32(lvid + 124), 1u);  // folders
  for (uint32_t s = 74; s < 608; ++s) {
    const uint8_t* anchor = sink->Sector(s);
    ASSERT_EQ(Le16(anchor), 2u) << s;
    ASSERT_EQ(Le32(anchor + 12), s);
    ASSERT_TRUE(IsUdfTagValid(anchor)) << s;
    // Each anchor names both sequences: the main one at 41 and the reserve one 16 sectors later,
    // at 57.
    ASSERT_EQ(Le32(anchor + 20), 41u);
    ASSERT_EQ(Le32(anchor + 28), 57u);
  }
}

// An extent length has 30 bits, and an extent that another one follows must fill whole blocks. The
// longest is therefore 2^30 - 2048 = 0x3FFFF800 bytes, or 524287 sectors. One byte more gives a
// second descriptor of length 1, and an empty file has no descriptor.
TEST_F(UdfTest, AllocationDescriptorsSplitAtTheUdfLimit) {
  struct Case {
    int64_t size;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {0x3FFFF800, {0x3FFFF800u}},
      {0x3FFFF801, {0x3FFFF800u, 1u}},
      {2ll * 0x3FFFF800, {0x3FFFF800u, 0x3FFFF800u}},
      {0, {}},
  };
  auto builder = Make();
  std::vector<CDImageOldFile*> entries;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The starts are 2,000,000 sectors apart, more than the 1,048,574 sectors of the longest case,
    // so the extents don't overlap.
    entries.push_back(AddOld(builder->Root(), u"f" + Common::Utf8StringToWide(std::to_string(i)), cases[i].size,
                             1000 + static_cast<uint32_t>(i) * 2000000));
  }
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  for (size_t i = 0; i < std::size(cases); ++i) {
    // AddOld gives no position for a file entry, so the burn has to write one in this session and
    // record its sector.
    EXPECT_TRUE(entries[i]->udf_entry_on_medium);
    const uint8_t* fe = sink->Sector(entries[i]->udf_entry_sector);
    ASSERT_EQ(Le16(fe), 261u);
    EXPECT_TRUE(IsUdfTagValid(fe));
    // The tag's checksum covers what follows the 16-byte tag: 176 - 16 = 160 fixed bytes and 8 for
    // each descriptor, so 176 with two of them.
    EXPECT_EQ(Le16(fe + 10), 160u + 8 * cases[i].lengths.size());
    EXPECT_EQ(Le64(fe + 56), static_cast<uint64_t>(cases[i].size));
    ASSERT_EQ(Le32(fe + 172), 8 * cases[i].lengths.size()) << i;
    for (size_t k = 0; k < cases[i].lengths.size(); ++k) {
      EXPECT_EQ(Le32(fe + 176 + 8 * k), cases[i].lengths[k]) << i << " " << k;
      EXPECT_EQ(Le32(fe + 180 + 8 * k), entries[i]->start_sector + k * 524287 - 16) << i << " " << k;
    }
  }
}

// The fixed part of a file entry takes 176 bytes, and (2048 - 176) / 8 = 234. The last case
// repeats the refused size with UDF off, which shows that the limit comes from UDF.
TEST_F(UdfTest, ATreeFileBeyondOneFileEntryIsRefusedWithUdfOnly) {
  // 234 descriptors fill a file entry's sector; one byte more has no room.
  struct Case {
    bool udf;
    int64_t size;
    int32_t error;
  } cases[] = {
      {true, kMaxUdfStreamedBytes, 0},
      {true, kMaxUdfStreamedBytes + 1, file_error::kNotSupported},
      {false, kMaxUdfStreamedBytes + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CDImageBuilderISO builder(c.udf, false, sources_.get());
    builder.AddFile(std::make_unique<image_test::ZeroSource>(static_cast<uint64_t>(c.size)), u"big.bin",
                    image_placement::kTree);
    EXPECT_EQ(builder.TakeError().Code(), c.error);
  }
}

TEST_F(UdfTest, FoldersIdentifiersAndOldEntries) {
  auto builder = Make();
  builder->AddFile(BytesSource("x"), u"sub/file.txt", image_placement::kTree);
  const std::u16string long_name(110, u'L');
  builder->AddFile(BytesSource("y"), long_name.c_str(), image_placement::kTree);
  CDImageOldFile* kept = AddOld(builder->Root(), u"kept.bin", 4096, 300);
  // This entry already has a file entry on the medium. The burn must point the new folder at
  // sector 200 and not write another.
  kept->udf_entry_sector = 200;
  kept->udf_entry_on_medium = true;
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  CDImageDir* root = builder->Root();
  // An identifier takes 38 bytes, one byte for the character width and two per character, rounded
  // up to a multiple of 4. The parent entry takes 40, the long name 259 and so 260, kept.bin 55
  // and so 56, sub 45 and so 48: 404 bytes in all.
  EXPECT_EQ(root->udf_area_size, 40u + 260 + ((2 * 8 + 42) & ~3u) + ((2 * 3 + 42) & ~3u));
  const uint8_t* fe = sink->Sector(root->udf_entry_sector);
  EXPECT_EQ(Le16(fe + 48), 2u);  // one subfolder
  // Walk the root's identifiers.
  const uint8_t* area = sink->Sector(root->udf_entry_sector + 1);
  std::map<std::string, std::pair<uint8_t, uint32_t>> seen;
  for (uint32_t at = 0; at < root->udf_area_size;) {
    const uint8_t* f = area + at;
    ASSERT_EQ(Le16(f), 257u);
    ASSERT_TRUE(IsUdfTagValid(f));
    std::string name;
    // Characters are stored high byte first after the width byte at 38, so the low byte of the
    // first one is at 40. The parent entry has length 0 and adds no characters.
    for (int i = 1; i < f[19]; i += 2) name.push_back(static_cast<char>(f[38 + i + 1]));
    seen[name] = {f[18], Le32(f + 24) + 16};
    at += (f[19] + 38 + 3) & ~3u;
  }
  auto* sub = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(root, u"sub"));
  EXPECT_EQ(seen["sub"], std::make_pair(uint8_t{2}, sub->udf_entry_sector));
  EXPECT_EQ(seen["kept.bin"], std::make_pair(uint8_t{0}, 200u));
  EXPECT_EQ(seen[std::string(110, 'L')].first, 0);
  EXPECT_EQ(Le16(sink->Sector(sub->udf_entry_sector) + 48), 1u);
  EXPECT_EQ(kept->udf_entry_sector, 200u);
}

TEST_F(UdfTest, StreamedEntryIsListedOnlyInUdfWithItsRealSize) {
  auto builder = Make();
  builder->AddSpecialFile(u"archive.bxa", 0, 1 << 20);
  EXPECT_EQ(builder->StreamedEntry()->GetKind(), image_kind::kStreamedHidden);
  auto sink = std::make_unique<image_test::Sink>();
  builder->BurnEx(sink.get(), 0, 100000);
  ASSERT_FALSE(builder->HasError());
  const std::string data = image_test::Pattern(5000, 4);
  uint64_t count = 0;
  builder->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, data.size());
  // The length of the stream is settled only here, so the file entry with the real size and the
  // rest of the session can't be complete before Flush.
  builder->Flush();
  ASSERT_FALSE(builder->HasError());
  EXPECT_FALSE(builder->Modified());
  EXPECT_EQ(sink->Total(), builder->SessionSectors() * 2048ull);
  CDImageFile* entry = CDImageBuilderISO::FindChild(builder->Root(), u"archive.bxa");
  ASSERT_NE(entry, nullptr);
  const uint8_t* fe = sink->Sector(entry->udf_entry_sector);
  EXPECT_EQ(Le64(fe + 56), 5000u);
  EXPECT_EQ(Le32(fe + 180) + 16, entry->start_sector);
  // The root's file entry and its identifiers take one sector each, and the streamed file's entry
  // comes next.
  EXPECT_EQ(entry->udf_entry_sector, builder->Root()->udf_entry_sector + 2);  // after the data
  EXPECT_GT(entry->udf_entry_sector, entry->start_sector);
  // Not in Joliet: the root holds its two own records only.
  const uint8_t* joliet_root = sink->Sector(Le32(sink->Sector(17) + 158));
  // A directory record starts with its own length, so the first two lengths add up to the offset
  // of a third record. A zero there means that none follows.
  EXPECT_EQ(joliet_root[joliet_root[0] + joliet_root[joliet_root[0]]], 0);
}

TEST_F(UdfTest, UdfinfoAnd7zReadTheVolume) {
  REQUIRE_TOOL("udfinfo");
  REQUIRE_TOOL("7z");
  test_support::TempFolder temp("udfimg");
  auto builder = Make();
  builder->SetVolumeLabel(u"UDF Label");
  // Small enough that the anchors reach sector 256, where 7z looks for one
  // (larger sessions carry theirs only at the end and 256 sectors before).
  const std::string big = image_test::Pattern(150000, 5);
  builder->AddFile(BytesSource(big), u"data/big.bin", image_placement::kTree);
  builder->AddFile(BytesSource("note"), u"data/nested/Note with spaces.txt", image_placement::kTree);
  builder->AddFile(BytesSource(""), u"empty", image_placement::kTree);
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  image_test::WriteFile(temp / "u.iso", sink->bytes);
  std::string out;
  ASSERT_EQ(image_test::Run("udfinfo " + temp / "u.iso", &out), 0) << out;
  // The folders are the root, data and nested; the empty file counts among the three files.
  for (const char* line : {"label=UDF Label", "impid=*Veltrane", "udfrev=1.02", "integrity=closed", "numfiles=3",
                           "numdirs=3", "accesstype=readonly"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("blocks=" + std::to_string(builder->SessionSectors())), std::string::npos) << out;
  // The type is forced because the image also carries Joliet structures, which 7z could read
  // instead.
  ASSERT_EQ(image_test::Run("cd " + temp.Path() + " && 7z x -tudf -y -oout u.iso", &out), 0) << out;
  EXPECT_TRUE(image_test::ReadText(temp / "out/data/big.bin") == big);
  EXPECT_EQ(image_test::ReadText(temp / "out/data/nested/Note with spaces.txt"), "note");
  ASSERT_EQ(image_test::Run("7z l -tudf " + temp / "u.iso", &out), 0) << out;
  EXPECT_NE(out.find("Type = Udf"), std::string::npos) << out;
}

}  // namespace
}  // namespace backupmedia
