/*
 * Gathers the embedded sizes into one icon, which stays null without a match.
 */
#include "shell/ProgramIcon.h"

#include <QDir>

QIcon ProgramIcon() {
  QIcon icon;
  const QDir sizes(":/icon/hicolor");
  for (const QString &file : sizes.entryList({"quarnevistol-*.png"}, QDir::Files))
    icon.addFile(sizes.filePath(file));
  return icon;
}
