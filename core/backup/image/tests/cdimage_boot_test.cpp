/*
 * Burns small ISO sessions into a sink and checks their boot structures byte by byte: the
 * partition tables in sector 0, the GPT copies, the El Torito catalogue and the images it points
 * at. Expected places are mostly derived by following the session's own pointers, from the boot
 * record in sector 17 to the catalogue and on to an image's start sector. Two sector units meet
 * here: the catalogue counts 2048-byte sectors and the partition tables 512-byte ones, hence the
 * many factors of 4. The closing test hands a session to external tools for an independent
 * reading.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/tests/image_test_support.h"

namespace backupmedia {
namespace {

using image_test::Burn;
using image_test::BytesSource;
using image_test::Le16;
using image_test::Le32;
using image_test::Le64;

class BootTest : public ::testing::Test {
 protected:
  // Builders receive this as a raw pointer, so it has to outlive them; as a fixture member it
  // outlasts every builder local to a test body.
  std::unique_ptr<FixedImageSources> sources_{image_test::NewFixedSources()};

  // A first session with the EFI loader placed in the FAT partition.
  std::unique_ptr<image_test::Sink> BuildEfi(bool hybrid, uint32_t options, std::unique_ptr<CDImageBuilderISO>* out = nullptr) {
    // With hybrid false the area before the volume descriptors stays zero; with true it receives
    // partition tables.
    auto builder = std::make_unique<CDImageBuilderISO>(false, hybrid, sources_.get());
    builder->AddFile(BytesSource(image_test::Pattern(1000000, 6)), u"EFI/BOOT/BOOTX64.EFI",
                     image_placement::kPartition | options);
    builder->AddFile(BytesSource("readme"), u"readme.txt", image_placement::kTree);
    auto sink = Burn(*builder);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_FALSE(builder->HasError()) << Common::ErrorToText(builder->PeekError());
    // Handed over after the burn, so the caller can look up start sectors in the laid-out tree.
    if (out) *out = std::move(builder);
    return sink;
  }
};

uint32_t Crc(const uint8_t* data, size_t length) { return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length))); }

// The GPT header's checksum covers its 92 bytes with the checksum field itself (bytes 16 to 19)
// taken as zero, so the sum is made over a copy with that field cleared.
uint32_t HeaderCrc(const uint8_t* header) {
  uint8_t copy[92];
  std::memcpy(copy, header, 92);
  std::memset(copy + 16, 0, 4);
  return Crc(copy, 92);
}

// The El Torito catalogue the boot record points at.
const uint8_t* Catalog(const image_test::Sink& sink) {
  // ISO 9660 volume descriptors begin at sector 16 and El Torito fixes its boot record at 17; the
  // catalogue's sector number is at byte 71. The returned pointer leads into the sink, which must
  // stay alive while it is used.
  const uint8_t* record = sink.Sector(17);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(0, std::memcmp(record + 7, "EL TORITO SPECIFICATION", 23));
  return sink.Sector(Le32(record + 71));
}

TEST_F(BootTest, EfiOnlyGivesProtectiveMbrAndGpt) {
  std::unique_ptr<CDImageBuilderISO> builder;
  auto sink = BuildEfi(true, image_placement::kEfiBoot, &builder);
  const uint8_t* mbr = sink->Sector(0);
  // Without kLegacyBoot there is no code in front of the partition table.
  EXPECT_TRUE(std::all_of(mbr, mbr + 446, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(mbr[446], 0);
  EXPECT_EQ(mbr[450], 0xEE);
  EXPECT_EQ(Le32(mbr + 454), 1u);
  // The protective entry starts at sector 1, so its length equals the number of the last sector it
  // covers, which is where the backup header must be.
  const uint32_t gpt_last = Le32(mbr + 458);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);

  const uint8_t* primary = mbr + 512;
  ASSERT_EQ(0, std::memcmp(primary, "EFI PART", 8));
  EXPECT_EQ(Le32(primary + 16), HeaderCrc(primary));
  EXPECT_EQ(Le64(primary + 32), gpt_last);
  // The backup's entry array takes 16,384 / 512 = 32 sectors right before its header, so the last
  // usable sector is 33 below that header.
  EXPECT_EQ(Le64(primary + 48), gpt_last - 33ull);
  EXPECT_EQ(Le32(primary + 88), Crc(mbr + 1024, 16384));
  const uint8_t* entry = mbr + 1024;
  const uint32_t efi_start = Le32(Catalog(*sink) + 96 + 8);
  EXPECT_EQ(Le64(entry + 32), efi_start * 4ull);
  // GPT end sectors are inclusive, hence the - 1: an image of 1972 sectors starting at 400 would
  // end at 2371.
  EXPECT_EQ(Le64(entry + 40), efi_start * 4ull + 1972 - 1);  // the FAT image of the loader
  EXPECT_EQ(entry[0], 0x28);  // C12A7328-... in its stored byte order
  EXPECT_EQ(entry[3], 0xC1);

  // The backup header is the last 512-byte sector of the data area.
  ASSERT_LT(gpt_last * 512ull, sink->bytes.size());
  const uint8_t* backup = &sink->bytes[gpt_last * 512ull];
  ASSERT_EQ(0, std::memcmp(backup, "EFI PART", 8));
  EXPECT_EQ(Le64(backup + 24), gpt_last);
  // The backup header mirrors the primary: its own position and the alternate one are swapped, and
  // its array lies before it instead of after.
  EXPECT_EQ(Le64(backup + 32), 1u);
  EXPECT_EQ(Le64(backup + 72), gpt_last - 32ull);
  EXPECT_EQ(Le32(backup + 16), HeaderCrc(backup));
  EXPECT_EQ(0, std::memcmp(backup + 56, primary + 56, 16));  // the same disk GUID
  EXPECT_EQ(0, std::memcmp(backup - 16384, mbr + 1024, 16384));
  // The readme's data precedes the backup GPT.
  const uint32_t readme = CDImageBuilderISO::FindChild(builder->Root(), u"readme.txt")->start_sector;
  // The readme fills one 2048-byte sector. The backup array and header need 33 units of 512 bytes,
  // rounded up to 36 (nine whole sectors), with the header in the last. With the readme at sector
  // 100, gpt_last is 404 + 35 = 439.
  EXPECT_EQ((readme + 1) * 4ull + 36 - 1, gpt_last);

  const uint8_t* catalog = Catalog(*sink);
  uint16_t sum = 0;
  // The validation entry's checksum word is chosen so that its sixteen 16-bit words add up to zero
  // modulo 65,536.
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Le16(catalog + i));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(catalog[30], 0x55);
  EXPECT_EQ(catalog[31], 0xAA);
  // No BIOS image was added, so the default entry is empty and the EFI image appears in a section
  // of its own: header at 64, entry at 96.
  EXPECT_TRUE(std::all_of(catalog + 32, catalog + 64, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(catalog[64], 0x91);
  EXPECT_EQ(catalog[65], 0xEF);
  EXPECT_EQ(Le16(catalog + 66), 1u);
  EXPECT_EQ(catalog[96], 0x88);
  // The EFI image holds a FAT file system.
  EXPECT_EQ(0, std::memcmp(sink->Sector(efi_start) + 54, "FAT12   ", 8));
}

TEST_F(BootTest, LegacyBootCodeVariants) {
  // type is the expected partition type byte in the MBR; it is not looked at when hybrid is false.
  struct Case {
    bool hybrid;
    uint32_t options;
    uint8_t type;
  } cases[] = {
      {true, image_placement::kLegacyBoot | image_placement::kEfiBoot, 0xEF},
      {true, image_placement::kLegacyBoot, 0x06},
      {false, image_placement::kLegacyBoot | image_placement::kEfiBoot, 0},
  };
  for (const Case& c : cases) {
    auto sink = BuildEfi(c.hybrid, c.options);
    const uint8_t* mbr = sink->Sector(0);
    if (!c.hybrid) {
      // The 16 sectors before the volume descriptors stay untouched in a session that is not
      // hybrid.
      EXPECT_TRUE(std::all_of(mbr, mbr + 16 * 2048, [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(Catalog(*sink)[64], 0x91);  // the catalogue is still written
      continue;
    }
    EXPECT_NE(mbr[0], 0);  // boot code
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], c.type);
    // Without kEfiBoot no EFI start is taken from the catalogue; the partition start is then
    // compared just with its copy at byte 426.
    const uint32_t efi_start = c.options & image_placement::kEfiBoot ? Le32(Catalog(*sink) + 104) : 0;
    if (efi_start) {
      EXPECT_EQ(Le32(mbr + 454), efi_start * 4);
    }
    EXPECT_EQ(Le32(mbr + 458), 1972u);
    EXPECT_EQ(Le32(mbr + 426), Le32(mbr + 454));
    EXPECT_EQ(Le16(mbr + 434), 0x4180u);
    EXPECT_EQ(Le16(mbr + 438), 14u);
    uint8_t sum = 0;
    // The 14 bytes from 426 to 439 must add up to zero modulo 256, so a change to any of their
    // values needs its balancing byte recomputed.
    for (int i = 426; i < 440; ++i) sum = static_cast<uint8_t>(sum + mbr[i]);
    EXPECT_EQ(sum, 0);
    // Once boot code is asked for, the hybrid session carries a plain MBR partition and no GPT
    // header in sector 1.
    EXPECT_NE(0, std::memcmp(mbr + 512, "EFI PART", 8));
    EXPECT_EQ(mbr[510], 0x55);
  }
}

TEST_F(BootTest, CylinderHeadSectorOfAFarPartition) {
  CDImageBuilderISO builder(false, true, sources_.get());
  // Sectors 32..37 hold the path tables and roots, 38 the catalogue, and the
  // boot image fills 39..39999, so the EFI image starts at sector 40,000.
  builder.AddFile(std::make_unique<image_test::ZeroSource>((40000ull - 39) * 2048), u"", image_placement::kBootImage);
  builder.AddFile(BytesSource(std::string(4096, 'e')), u"",
                  image_placement::kEfiImage | image_placement::kLegacyBoot | image_placement::kEfiBoot);
  // The checks look at sectors 0 and 38, so the first 64 sectors of this 80 MB session are enough.
  image_test::Sink sink(64 * 2048);
  builder.BurnEx(&sink, 0, 100000);
  ASSERT_FALSE(builder.HasError());
  const uint8_t* p = sink.Sector(0) + 446;
  EXPECT_EQ(Le32(p + 8), 160000u);
  // With 255 heads and 63 sectors a track, a cylinder has 16,065 sectors. 160,000 leaves 15,415
  // after 9 cylinders, which is head 244 with 43 left over; sectors count from 1, giving 44.
  EXPECT_EQ(p[1], 244);  // start head
  EXPECT_EQ(p[2], 44);   // start sector
  EXPECT_EQ(p[3], 9);    // start cylinder
  // The end fields hold the highest head and sector, not the exact end: the 8-sector image stops
  // at 160,007, which would be head 244, sector 51.
  EXPECT_EQ(p[5], 254);
  EXPECT_EQ(p[6], 63);
  const uint8_t* catalog = sink.Sector(38);
  EXPECT_EQ(catalog[32], 0x88);
  // The image has 39,961 sectors, or 159,844 units of 512 bytes, too many for the field.
  EXPECT_EQ(Le16(catalog + 38), 0xFFFFu);  // the 16-bit count's largest value
  EXPECT_EQ(Le32(catalog + 40), 39u);
  EXPECT_EQ(Le32(catalog + 104), 40000u);
}

TEST_F(BootTest, NoEmulationLoadCountStopsAtItsLargestValue) {
  // The catalogue counts 512-byte units in 16 bits: a larger image is
  // announced with the largest count, never a wrapped one.
  struct Case {
    uint64_t units;
    uint32_t count;
  } cases[] = {{4, 4}, {65532, 65532}, {65536, 0xFFFF}, {65540, 0xFFFF}, {1u << 20, 0xFFFF}};
  test_support::TempFolder temp("bootcount");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    CDImageBuilderISO builder(false, false, sources_.get());
    builder.AddFile(std::make_unique<image_test::ZeroSource>(c.units * 512), u"", image_placement::kBootImage);
    const bool whole = c.units == 65540;  // one image for xorriso to read
    image_test::Sink sink(whole ? ~0ull : 64 * 2048);
    builder.BurnEx(&sink, 0, 1000000);
    ASSERT_FALSE(builder.HasError());
    const uint8_t* catalog = Catalog(sink);
    EXPECT_EQ(catalog[32], 0x88);
    EXPECT_EQ(Le16(catalog + 38), c.count);
    if (whole && image_test::HaveTool("xorriso")) {
      image_test::WriteFile(temp / "b.iso", sink.bytes);
      std::string out;
      ASSERT_EQ(image_test::Run("xorriso -indev " + temp / "b.iso" + " -report_el_torito plain", &out), 0) << out;
      EXPECT_NE(out.find("El Torito boot img :   1  BIOS  y   none  0x0000  0x00  65535 "), std::string::npos) << out;
    }
  }
}

TEST_F(BootTest, NoEmulationImageCarriesItsLocation) {
  CDImageBuilderISO builder(false, false, sources_.get());
  builder.AddFile(BytesSource(std::string(4096, 'b')), u"", image_placement::kBootImage | image_placement::kLegacyBoot);
  auto sink = Burn(builder);
  ASSERT_FALSE(builder.HasError());
  const uint8_t* catalog = Catalog(*sink);
  // The image is 8 units long, yet 4 are announced: with kLegacyBoot the count does not follow the
  // size as it does in the test above.
  EXPECT_EQ(Le16(catalog + 38), 4u);
  const uint32_t start = Le32(catalog + 40);
  // The image's own start sector is written over its bytes 12 to 15; byte 16 still holds the
  // source's data.
  EXPECT_EQ(Le32(sink->Sector(start) + 12), start);
  EXPECT_EQ(sink->Sector(start)[16], 'b');
  EXPECT_EQ(builder.BootOptions(), 0u);
  EXPECT_NE(builder.BootCatalogSector(), 0u);
}

TEST_F(BootTest, EfiFilesThatFitNoFatFailTheSession) {
  // Three files just under 2 GiB: more than 65,524 clusters of 64 KiB.
  CDImageBuilderISO builder(false, true, sources_.get());
  for (const char16_t* name : {u"EFI/A.BIN", u"EFI/B.BIN", u"EFI/C.BIN"}) {
    builder.AddFile(std::make_unique<image_test::ZeroSource>(0x7FFFFFFFull), name,
                    image_placement::kPartition | image_placement::kEfiBoot);
  }
  builder.AddFile(BytesSource("readme"), u"readme.txt", image_placement::kTree);
  // Adding the files succeeds; the three times 32,768 clusters are found to be too many once the
  // session is burned.
  ASSERT_FALSE(builder.HasError());
  image_test::Sink sink;
  builder.BurnEx(&sink, 0, 0xFFFFFFE0u);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kNotSupported);
  // The failure must come before the first byte is written, so that no partial session reaches the
  // medium.
  EXPECT_EQ(sink.Total(), 0u);
}

TEST_F(BootTest, XorrisoAndSgdiskSeeTheBootRecords) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_TOOL("sgdisk");
  test_support::TempFolder temp("bootimg");
  auto sink = BuildEfi(true, image_placement::kEfiBoot);
  image_test::WriteFile(temp / "b.iso", sink->bytes);
  std::string out;
  ASSERT_EQ(image_test::Run("xorriso -indev " + temp / "b.iso" + " -report_el_torito plain -report_system_area plain", &out), 0)
      << out;
  EXPECT_NE(out.find("Boot record  : El Torito , MBR"), std::string::npos) << out;
  EXPECT_NE(out.find("GPT"), std::string::npos) << out;
  EXPECT_NE(out.find("El Torito boot img :   2  UEFI  y   none"), std::string::npos) << out;
  EXPECT_NE(out.find("GPT partname local :   1  EFI System Partition"), std::string::npos) << out;
  EXPECT_NE(out.find("MBR partition      :   1   0x00  0xee            1"), std::string::npos) << out;

  ASSERT_EQ(image_test::Run("sgdisk -p " + temp / "b.iso", &out), 0) << out;
  EXPECT_NE(out.find("EF00  EFI System Partition"), std::string::npos) << out;
  // The verifier only remarks that the backup header is not at the end of
  // the file (the session goes on after the data) and on alignment.
  image_test::Run("sgdisk -v " + temp / "b.iso", &out);
  EXPECT_EQ(out.find("CRC"), std::string::npos) << out;
  EXPECT_EQ(out.find("overlap"), std::string::npos) << out;
  EXPECT_NE(out.find("secondary header's self-pointer"), std::string::npos) << out;

  // The EFI partition mounts as FAT and holds the loader.
  const uint8_t* entry = sink->Sector(0) + 1024;
  const uint64_t first = Le64(entry + 32);
  // Cuts the partition out by the start sector in its GPT entry, so a wrong entry would make the
  // copy below fail.
  ASSERT_EQ(image_test::Run("dd if=" + temp / "b.iso" + " of=" + temp / "efi.img" + " bs=512 skip=" +
                                std::to_string(first) + " count=1972 status=none"),
            0);
  if (image_test::HaveTool("mcopy")) {
    ASSERT_EQ(image_test::Run("mcopy -n -i " + temp / "efi.img" + " ::/EFI/BOOT/BOOTX64.EFI " + temp / "l.efi", &out), 0)
        << out;
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of content.
    EXPECT_TRUE(image_test::ReadText(temp / "l.efi") == image_test::Pattern(1000000, 6));
  }
}

}  // namespace
}  // namespace backupmedia
