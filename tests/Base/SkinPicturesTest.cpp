/*
 * Tests loading skin pictures from a zip package. LoadSkinPictures keeps each path of
 * kSkinPicturePaths found under the configured brand's folder, plus the banner named after the
 * configured version. GetSkinPicture then finds a kept picture by its full path, ignoring case,
 * and ClearSkinPictures empties the set. SkinPackage makes each listed picture's bytes equal to
 * its own path, so a lookup can be checked by its content. The fixture resets the config store
 * around each test and sets the brand and version in between.
 */
#include "Base/SkinPictures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Base/SkinPictureList.h"
#include "ConfigFixture.h"

namespace {

// Each UTF-16 unit is narrowed to one char, which keeps the listed ASCII paths intact.
std::string Ascii(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// A package with a distinct small picture for every listed path, the banner when asked, and a
// picture that is not in the list.
std::vector<uint8_t> SkinPackage(bool withBanner) {
  std::vector<ZipMember> members;
  for (const auto path : kSkinPicturePaths) {
    const std::string p = Ascii(path);
    // The content is the path's own bytes, so a loaded picture's length equals the length of its
    // path.
    members.push_back({"Unearth/" + p, std::vector<uint8_t>(p.begin(), p.end())});
  }
  if (withBanner) members.push_back({"Unearth/Banner/Standard.bmp", {'B', 'M', 1}});
  // A banner for another edition and a picture missing from the list, which must both stay
  // unloaded.
  members.push_back({"Unearth/Banner/DiskClone.bmp", {'B', 'M', 2}});
  members.push_back({"Unearth/Dlg/Unlisted.bmp", {'B', 'M', 3}});
  // A second brand folder with one 1-byte picture, which is found once the brand is "Other".
  members.push_back({"Other/Dlg/MainDlg.bmp", {'X'}});
  return BuildPlainPackage(members);
}

class SkinPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStore();
    SetBaseCfgValue(u"Brand", u"Unearth");
    SetBaseCfgValue(u"Version", u"Standard");
  }
  void TearDown() override { ResetConfigStore(); }
};

TEST_F(SkinPicturesTest, LoadsTheBannerAndEveryListedPicture) {
  // Pins the list length, so a change to kSkinPicturePaths shows up here first.
  ASSERT_EQ(kSkinPicturePaths.size(), 107u);
  const std::vector<uint8_t> zip = SkinPackage(true);
  LoadSkinPictures(zip.data(), static_cast<uint32_t>(zip.size()));
  for (const auto path : kSkinPicturePaths) {
    const SkinPicture* picture = GetSkinPicture(path);
    ASSERT_NE(picture, nullptr) << Ascii(path);
    ASSERT_EQ(picture->length, path.size());
    EXPECT_EQ(std::memcmp(picture->data, Ascii(path).data(), path.size()), 0);
  }
  // Case is ignored in the folder, the name and the extension alike.
  const SkinPicture* banner = GetSkinPicture(u"banner/standard.BMP");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->length, 3u);
  EXPECT_EQ(GetSkinPicture(u"dlg/maindlg.bmp"), GetSkinPicture(u"Dlg/MainDlg.bmp"));
  EXPECT_EQ(GetSkinPicture(u"DLG/MAINDLG.BMP"), GetSkinPicture(u"Dlg/MainDlg.bmp"));
  // Only the listed paths and the edition's own banner are loaded.
  EXPECT_EQ(GetSkinPicture(u"Dlg/Unlisted.bmp"), nullptr);
  EXPECT_EQ(GetSkinPicture(u"Banner/DiskClone.bmp"), nullptr);
  // The whole path must match: without its extension the name finds nothing.
  EXPECT_EQ(GetSkinPicture(u"Dlg/MainDlg"), nullptr);
  ClearSkinPictures();
  // After the clear, no lookup finds anything.
  EXPECT_EQ(GetSkinPicture(u"Dlg/MainDlg.bmp"), nullptr);
}

TEST_F(SkinPicturesTest, MissingPicturesAreSkipped) {
  const std::vector<uint8_t> zip = SkinPackage(false);
  LoadSkinPictures(zip.data(), static_cast<uint32_t>(zip.size()));
  EXPECT_EQ(GetSkinPicture(u"Banner/Standard.bmp"), nullptr);
  // Listed pictures in the package still load when the banner is missing.
  EXPECT_NE(GetSkinPicture(u"Other/FileDlgBg.bmp"), nullptr);
  EXPECT_NE(GetSkinPicture(u"Dev/PartIco.png"), nullptr);

  // Another brand finds nothing of this package's brand folder.
  ClearSkinPictures();
  // With brand "Other", only members under "Other/" count, so the "Unearth/" pictures are not
  // found.
  SetBaseCfgValue(u"Brand", u"Other");
  LoadSkinPictures(zip.data(), static_cast<uint32_t>(zip.size()));
  const SkinPicture* main = GetSkinPicture(u"Dlg/MainDlg.bmp");
  ASSERT_NE(main, nullptr);
  // This is the single 'X' byte from the "Other" folder, not the "Unearth" picture with the same
  // name.
  EXPECT_EQ(main->length, 1u);
  EXPECT_EQ(GetSkinPicture(u"Dlg/ChildDlg.bmp"), nullptr);
}

}  // namespace
