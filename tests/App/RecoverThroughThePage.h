// What the end-to-end runs of the program share: recovering every carved file from the results
// page as a user does, and the hashes to compare the copies with.
#pragma once

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "App/AppObject.h"
#include "Dialogs/DialogsTestSupport.h"
#include "Dialogs/FdrexDlg.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/StoreQueries.h"

// Every carved file checked, then Recover: the target typed into the save dialog, OK, and the
// summary that follows closed.
inline void RecoverEveryCarvedFile(CFdrexDlg* results, const std::filesystem::path& target) {
  ASSERT_TRUE(SetCheckStateAndPropagate(TheApp().store, 0, kCarvedVolumeIndex, kRootFolderId));
  WhenModalOpens([target](QWidget* dialog) {
    auto* edit = qobject_cast<QLineEdit*>(FindControl(dialog, 1028));
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromStdString(target.string()));
    qobject_cast<QAbstractButton*>(FindControl(dialog, 1))->click();
    // The job's progress dialog comes first; the summary follows it.
    WhenModalOpens([](QWidget* summary) { summary->close(); },
                   [](QWidget* modal) { return qobject_cast<CSupportSoftDlg*>(modal) != nullptr; });
  });
  qobject_cast<QAbstractButton*>(FindControl(results, 1011))->click();
}

// The SHA-256 of every file below the folder.
inline std::set<QByteArray> HashesOfFilesBelow(const std::filesystem::path& folder) {
  std::set<QByteArray> hashes;
  QDirIterator it(QString::fromStdString(folder.string()), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly)) hashes.insert(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
  }
  return hashes;
}

// The hashes of the files laid into the image (its manifest: "sha256 sector name" lines).
inline std::set<QByteArray> ManifestHashes(const std::filesystem::path& manifestPath) {
  std::set<QByteArray> expected;
  std::ifstream manifest(manifestPath);
  for (std::string sha, sector, name; manifest >> sha >> sector >> name;) expected.insert(QByteArray::fromStdString(sha));
  return expected;
}
