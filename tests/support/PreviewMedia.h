// The preview tests' media (tests/fixtures/make-preview-media.sh): pictures of every type the
// imaging kit decodes on a FAT volume, and a JPEG and an MP4 stored compressed on an NTFS volume.
// One set for all test processes of a build (the fixture cache); the DNG (with libtiff) and the
// metafiles (record by record) are written here before the script runs. Needs the NTFS fixture generator (UNEARTH_NTFS_FIXTURE_GEN).
#pragma once

#include <fstream>
#include <string>
#include <utility>

#include "support/FixtureCache.h"
#include "support/MetafileFixtures.h"
#include "support/PictureFixtures.h"

inline const SharedFixture& PreviewMediaSet() {
  static const SharedFixture set = [] {
#ifndef UNEARTH_NTFS_FIXTURE_GEN
    return SharedFixture{"", "the NTFS fixture generator was not built (libntfs-3g missing)"};
#else
    const std::string script = UNEARTH_SOURCE_DIR "/tests/fixtures/make-preview-media.sh";
    const std::string key =
        FixtureKeyOfFiles({script, UNEARTH_NTFS_FIXTURE_GEN, UNEARTH_SOURCE_DIR "/tests/support/PictureFixtures.h",
                           UNEARTH_SOURCE_DIR "/tests/support/MetafileFixtures.h"}) +
        FixtureKeyOfTools({"dpkg-query -W imagemagick-6.q16 jbigkit-bin libopenjp2-tools ffmpeg dosfstools mtools ntfs-3g"});
    return SharedFixtureDir("preview-media", key, [&](const std::string& dir) {
      if (MakeDng(dir + "/fixture.dng", 256, 192).empty()) return std::string("the DNG could not be made");
      for (const auto& [name, bytes] : {std::pair{"/drawing.wmf", metafile_fixtures::Wmf()},
                                        std::pair{"/drawing.emf", metafile_fixtures::Emf(metafile_fixtures::EmfPlus::kDual)}}) {
        std::ofstream out(dir + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) return std::string("the metafiles could not be written");
      }
      int code = -1;
      const std::string log = RunShellCommand(
          "bash " + ShellQuote(script) + " " + ShellQuote(dir) + " " + ShellQuote(UNEARTH_NTFS_FIXTURE_GEN) + " 2>&1",
          &code);
      return code == 0 ? std::string() : "make-preview-media.sh failed (status " + std::to_string(code) + "): " + log;
    });
#endif
  }();
  return set;
}

// Skips where the generator was not built; a set that could not be made fails the test.
#ifdef UNEARTH_NTFS_FIXTURE_GEN
#define REQUIRE_PREVIEW_MEDIA() ASSERT_TRUE(PreviewMediaSet().error.empty()) << PreviewMediaSet().error
#else
#define REQUIRE_PREVIEW_MEDIA() GTEST_SKIP() << PreviewMediaSet().error
#endif
