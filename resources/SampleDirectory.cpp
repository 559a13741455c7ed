/*
 * Tries two folders relative to the program's own in order; the first that exists wins, so samples
 * beside the program hide installed ones.
 */
#include "resources/SampleDirectory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString SampleDirectory(const QString &programDir) {
  const QDir dir(programDir);
  for (const char *relative : {"samples", "../share/quarnevistol/samples"}) {
    const QString candidate = QDir::cleanPath(dir.filePath(QString::fromLatin1(relative)));
    if (QFileInfo(candidate).isDir()) return candidate;
  }
  return {};
}

QString SampleDirectory() {
  return SampleDirectory(QCoreApplication::applicationDirPath());
}
